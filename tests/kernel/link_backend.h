// link_backend: the world whose links the link-behaviour table is checked against, and the
// outside hand that changes them (an operator's `ip`, or a simulator's control command).
// Each backend makes a private world in enter() and removes it in leave(); the daemon's seam
// must talk to that world once enter() has returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct link_state {
    int index;
    unsigned flags; // IFF_* bits the backend reports (IFF_UP, IFF_PROMISC, IFF_NOARP, ...)
    unsigned mtu;
    std::string mac; // "02:00:00:00:00:07", lower case
};

class link_backend
{
  public:
    virtual ~link_backend() = default;
    // false with the reason when this machine cannot host the backend (the test is skipped).
    virtual bool enter(std::string &why) = 0;
    virtual void leave() = 0;
    // An Ethernet link, administratively down, MTU 1500, with an address.
    virtual bool add(const std::string &name) = 0;
    virtual bool del(const std::string &name) = 0;
    virtual bool set_up(const std::string &name, bool up) = 0;
    virtual bool set_mtu(const std::string &name, unsigned mtu) = 0;
    virtual bool set_mac(const std::string &name, const std::string &mac) = 0;
    virtual std::optional<link_state> show(const std::string &name) = 0;
    // Every link of the world, as the backend lists them.
    virtual std::vector<std::string> names() = 0;
};

struct backend_entry {
    const char *name;
    std::unique_ptr<link_backend> (*make)();
    int numbering; // the link attribute numbering the daemon must find there (korvid_numbering)
};

// The backends the table runs against; add an entry here for a new one.
const std::vector<backend_entry> &link_backends();

std::unique_ptr<link_backend> make_kernel_backend();
std::unique_ptr<link_backend> make_bladesim_backend();
