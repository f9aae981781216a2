// The blade simulator as a backend of the link-behaviour table: a bladesim process of this
// test's own, reached by the seam through KORVID_SIMULATOR and driven with `bladesim ctl`.
// Links come in pairs like the kernel backend's veth pairs, so both worlds list the same.
#include "link_backend.h"
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "kseam.h"

// Passed to posix_spawn so the server inherits this process's environment.
extern char **environ;

namespace
{

// Runs bladesim with the arguments; its standard output, or nullopt when it failed.
std::optional<std::string> run_bladesim(std::vector<std::string> args)
{
    // Standard error is kept, unlike the ip runs.
    args.insert(args.begin(), BLADESIM_PATH);
    return run_program(std::move(args), false);
}

// One line of `bladesim ctl link show`:
// "1 k0 type=1 flags=0x1002 mtu=1500 mac=02:00:00:00:00:01 xflags=0x0000 ...".
std::optional<link_state> parse_line(const std::string &line, std::string *name)
{
    // Reads the first two words as index and name, then scans the key=value words. flags is parsed
    // as hex and mtu as decimal, and mac=none becomes an empty string. Unknown words are ignored,
    // and a missing key stays 0 or empty. The sample line yields index 1, flags 0x1002, mtu 1500
    // and mac "02:00:00:00:00:01".
    std::istringstream in(line);
    std::string index, ifname;
    if (!(in >> index >> ifname))
        return std::nullopt;
    link_state st{std::atoi(index.c_str()), 0, 0, ""};
    if (name != nullptr)
        *name = ifname;
    for (std::string w; in >> w;) {
        if (w.rfind("flags=", 0) == 0)
            st.flags = static_cast<unsigned>(std::stoul(w.substr(6), nullptr, 16));
        else if (w.rfind("mtu=", 0) == 0)
            st.mtu = static_cast<unsigned>(std::stoul(w.substr(4)));
        else if (w.rfind("mac=", 0) == 0)
            st.mac = w.substr(4) == "none" ? "" : w.substr(4);
    }
    return st;
}

// Every operation is a separate `bladesim ctl` run against this test's own server socket. Each
// operation succeeds when that run exits 0.
class bladesim_backend : public link_backend
{
  public:
    bool enter(std::string &why) override
    {
        // The pid in the socket name keeps test processes that run at the same time apart.
        path_ = "/tmp/kvt-bladesim-" + std::to_string(getpid()) + ".sock";
        std::string bin = BLADESIM_PATH, serve = "serve", opt = "--socket";
        char *argv[] = {bin.data(), serve.data(), opt.data(), path_.data(), nullptr};
        // The server is started directly and its pid kept, so leave can stop it.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            why = "cannot start " + bin;
            return false;
        }
        bool up = false;
        // Asks for stats up to 500 times, 10 ms apart (about five seconds), until the server
        // answers.
        for (int i = 0; i < 500 && !(up = ctl({"stats"}).has_value()); i++)
            usleep(10000);
        if (!up) {
            why = "bladesim does not answer";
            return false;
        }
        // The seam picks its world once per process.
        setenv("KORVID_SIMULATOR", path_.c_str(), 1);
        if (!kseam_simulated()) {
            why = "the seam of this process already talks to the kernel; run each backend in "
                  "a process of its own";
            return false;
        }
        // Gives the simulated world a loopback that is up, like the one a new kernel namespace
        // lists.
        return ctl({"link", "add", "lo", "type", "loopback", "up"}).has_value();
    }
    void leave() override
    {
        // pid_ is reset after the wait, so calling leave again (the destructor does) does nothing.
        // waitpid is retried on EINTR until the child has been reaped.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    // Mirrors a veth pair by making name and name+"p". The result is false if either add fails.
    bool add(const std::string &name) override
    {
        return ctl({"link", "add", name}).has_value() &&
               ctl({"link", "add", name + "p"}).has_value();
    }
    // The result follows the first link only; the partner's delete is not checked.
    bool del(const std::string &name) override
    {
        if (!ctl({"link", "del", name}))
            return false;
        ctl({"link", "del", name + "p"});
        return true;
    }
    bool set_up(const std::string &name, bool up) override
    {
        return ctl({"link", "set", name, up ? "up" : "down"}).has_value();
    }
    bool set_mtu(const std::string &name, unsigned mtu) override
    {
        return ctl({"link", "set", name, "mtu", std::to_string(mtu)}).has_value();
    }
    bool set_mac(const std::string &name, const std::string &mac) override
    {
        return ctl({"link", "set", name, "mac", mac}).has_value();
    }
    std::optional<link_state> show(const std::string &name) override
    {
        auto out = ctl({"link", "show", name});
        if (!out)
            return std::nullopt;
        return parse_line(*out, nullptr);
    }
    // Lines that do not parse (fewer than two words) are skipped.
    std::vector<std::string> names() override
    {
        std::vector<std::string> all;
        auto out = ctl({"link", "show"});
        if (!out)
            return all;
        std::istringstream lines(*out);
        for (std::string line, name; std::getline(lines, line);)
            if (parse_line(line, &name))
                all.push_back(name);
        return all;
    }
    ~bladesim_backend() override { leave(); }

  private:
    std::optional<std::string> ctl(std::vector<std::string> words)
    {
        // Every control command is addressed to this server's socket.
        words.insert(words.begin(), {"ctl", "--socket", path_});
        return run_bladesim(words);
    }

    std::string path_;
    // -1 when no server is running.
    pid_t pid_ = -1;
};

} // namespace

std::unique_ptr<link_backend> make_bladesim_backend()
{
    return std::make_unique<bladesim_backend>();
}
