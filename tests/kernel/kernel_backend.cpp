// The real Linux kernel in a network namespace of this process's own, driven with `ip`.
#include "link_backend.h"
#include "run_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace
{

// Runs ip with the arguments, no shell; its standard output, or nullopt when it failed.
std::optional<std::string> run_ip(std::vector<std::string> args)
{
    // ip is searched in PATH, and its standard error is discarded.
    args.insert(args.begin(), "ip");
    return run_program(std::move(args), true);
}

// Unknown words, such as LOWER_UP, map to 0 and add no bit.
unsigned flag_of(const std::string &word)
{
    static const std::pair<const char *, unsigned> names[] = {
        {"UP", IFF_UP},
        {"BROADCAST", IFF_BROADCAST},
        {"LOOPBACK", IFF_LOOPBACK},
        {"NOARP", IFF_NOARP},
        {"PROMISC", IFF_PROMISC},
        {"ALLMULTI", IFF_ALLMULTI},
        {"MULTICAST", IFF_MULTICAST},
    };
    for (const auto &[name, bit] : names)
        if (word == name)
            return bit;
    return 0;
}

// One line of `ip -o link`: "3: k0@k0p: <BROADCAST,MULTICAST,UP> mtu 1500 ... link/ether 02:..".
std::optional<link_state> parse_line(const std::string &line, std::string *name)
{
    // For example, "3: k0@k0p: <BROADCAST,MULTICAST,UP> mtu 1500" gives index 3 (atoi stops at the
    // colon). The name is cut at the first '@' or ':', giving "k0". The bracketed word yields
    // BROADCAST|MULTICAST|UP, and mtu 1500 is read. After the flags, "mtu" is followed by the MTU,
    // and any word starting with "link/" is followed by the address.
    std::istringstream in(line);
    std::string index, ifname, flags;
    if (!(in >> index >> ifname >> flags))
        return std::nullopt;
    link_state st{std::atoi(index.c_str()), 0, 0, ""};
    ifname = ifname.substr(0, ifname.find_first_of("@:"));
    if (name != nullptr)
        *name = ifname;
    // Strips the angle brackets. A word of two characters or fewer gives an empty list.
    std::istringstream words(flags.substr(1, flags.size() > 2 ? flags.size() - 2 : 0));
    for (std::string w; std::getline(words, w, ',');)
        st.flags |= flag_of(w);
    for (std::string w; in >> w;) {
        if (w == "mtu")
            in >> st.mtu;
        else if (w.rfind("link/", 0) == 0)
            in >> st.mac;
    }
    return st;
}

class kernel_backend : public link_backend
{
  public:
    bool enter(std::string &why) override
    {
        // The current namespace is opened before unshare, so leave can return to it.
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) < 0) {
            why = std::string("no private network namespace: ") + strerror(errno);
            return false;
        }
        // Checks that ip can be run at all inside the new namespace.
        if (!run_ip({"-V"})) {
            why = "ip (iproute2) not found";
            return false;
        }
        return true;
    }
    void leave() override
    {
        // Back home: the private namespace goes with its last socket.
        if (home_ >= 0) {
            // Returns to the original namespace and closes its descriptor. home_ is set to -1 so
            // the destructor's call to leave does nothing.
            setns(home_, CLONE_NEWNET);
            close(home_);
            home_ = -1;
        }
    }
    bool add(const std::string &name) override
    {
        // A veth pair: deleting either end removes both, which is why del names only one.
        return run_ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"})
            .has_value();
    }
    bool del(const std::string &name) override { return run_ip({"link", "del", name}).has_value(); }
    bool set_up(const std::string &name, bool up) override
    {
        return run_ip({"link", "set", name, up ? "up" : "down"}).has_value();
    }
    bool set_mtu(const std::string &name, unsigned mtu) override
    {
        return run_ip({"link", "set", name, "mtu", std::to_string(mtu)}).has_value();
    }
    bool set_mac(const std::string &name, const std::string &mac) override
    {
        return run_ip({"link", "set", name, "address", mac}).has_value();
    }
    std::optional<link_state> show(const std::string &name) override
    {
        auto out = run_ip({"-o", "link", "show", "dev", name});
        if (!out)
            return std::nullopt;
        return parse_line(*out, nullptr);
    }
    std::vector<std::string> names() override
    {
        std::vector<std::string> all;
        auto out = run_ip({"-o", "link"});
        if (!out)
            return all;
        std::istringstream lines(*out);
        for (std::string line, name; std::getline(lines, line);)
            if (parse_line(line, &name))
                all.push_back(name);
        return all;
    }
    ~kernel_backend() override { leave(); }

  private:
    // Descriptor of the namespace before enter, or -1.
    int home_ = -1;
};

} // namespace

std::unique_ptr<link_backend> make_kernel_backend()
{
    return std::make_unique<kernel_backend>();
}
