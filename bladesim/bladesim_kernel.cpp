/*
 * Applies the blade's link requests to the link table and reports each real change to the
 * notifier. Most request paths count and log themselves first, then check the injected fault, then
 * find the link. They edit it inside change(), which takes a link_view before the edit and lets
 * commit compare it afterwards. Zelvo add and del lines are parsed here, logged with their outcome
 * in zelvo_log, and become create() and destroy() calls. Failures come back as positive errno
 * values.
 */
#include "bladesim_kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>

#include "kseam_sim.h"

namespace bladesim
{

namespace
{

// Message types handed to notifier::link_event: one for a created or changed link, one for a
// removed link.
constexpr uint16_t NEWLINK = 16, DELLINK = 17;

// Ethernet drivers refuse MTUs outside 68..65535 with EINVAL. The loopback device has no
// bounds of its own: anything from 0 to INT_MAX goes.
constexpr uint32_t MTU_MIN = 68, MTU_MAX = 65535;

// Only setlink uses this; zelvo_add checks its own 68..65535 range whatever the link type.
bool mtu_fits(const link &l, uint32_t mtu)
{
    switch (l.type) {
    case TYPE_LOOPBACK:
        return mtu <= 0x7fffffff;
    case TYPE_ETHER:
        return mtu >= MTU_MIN && mtu <= MTU_MAX;
    default:
        return mtu >= MTU_MIN && mtu <= 65536;
    }
}

// Gives "0" for success, the symbolic name when strerrorname_np knows one, and otherwise the
// decimal number written into buf, so the result is only usable while buf lives.
const char *errno_text(int err, char *buf, size_t len)
{
    if (err == 0)
        return "0";
    const char *name = strerrorname_np(err);
    if (name)
        return name;
    snprintf(buf, len, "%d", err);
    return buf;
}

// A line as written, kept on one line of the log.
void append_printable(std::string &out, std::string_view s)
{
    // Every byte outside printable ASCII, newline and tab included, becomes '?', so one written
    // line can never split into two log entries.
    for (char c : s)
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
}

// Appends to a line being built by snprintf; n is the length so far (past the end: full).
__attribute__((format(printf, 4, 5))) void append_format(char *line, size_t size, int &n,
                                                         const char *fmt, ...)
{
    // n is negative after an encoding error, or at or past size once an earlier piece was cut
    // short; either way nothing more is written and the line keeps what it has.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, size - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}

// Consumes a string_view from the front; each method advances only on success, so a failed match
// leaves s where it was.
struct cursor {
    std::string_view s;

    bool lit(std::string_view w)
    {
        if (s.substr(0, w.size()) != w)
            return false;
        s.remove_prefix(w.size());
        return true;
    }
    // Fails when no digit was read, when the value exceeds max, or when a decimal digit follows a
    // number that used all maxdigits. Example: mac field "0a1" with maxdigits 2 reads 0x0a, sees
    // '1' next and fails; "0ab" reads 0x0a and leaves "b", which the next literal then rejects.
    bool number(uint64_t &v, int base, size_t maxdigits, uint64_t max)
    {
        size_t n = 0;
        v = 0;
        while (n < s.size() && n < maxdigits) {
            char c = s[n];
            int d = c >= '0' && c <= '9'                 ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
            if (d < 0)
                break;
            v = v * base + d;
            n++;
        }
        if (n == 0 || v > max || (n < s.size() && n == maxdigits && s[n] >= '0' && s[n] <= '9'))
            return false;
        s.remove_prefix(n);
        return true;
    }
};

// "NAME mac=%x:%x:%x:%x:%x:%x mtu=%d flags=%04x xflags=%04x blade=%u cpblade=%u"
bool parse_add_line(std::string_view line, std::string_view &name, link_options &o, uint32_t &flags)
{
    // One trailing newline is dropped; any other extra text makes the final c.s.empty() check
    // fail.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return false;
    name = line.substr(0, sp);
    // The cursor starts at the space, so each field, the first included, is matched together with
    // its leading space.
    cursor c{line.substr(sp)};
    uint64_t v;
    if (!c.lit(" mac="))
        return false;
    for (int i = 0; i < 6; i++) {
        if ((i && !c.lit(":")) || !c.number(v, 16, 2, 0xff))
            return false;
        o.mac[i] = static_cast<uint8_t>(v);
    }
    if (!c.lit(" mtu=") || !c.number(v, 10, 10, 0x7fffffff))
        return false;
    o.mtu = static_cast<uint32_t>(v);
    if (!c.lit(" flags=") || !c.number(v, 16, 8, 0xffff))
        return false;
    flags = static_cast<uint32_t>(v);
    if (!c.lit(" xflags=") || !c.number(v, 16, 8, 0xffff))
        return false;
    o.xflags = static_cast<uint16_t>(v);
    if (!c.lit(" blade=") || !c.number(v, 10, 3, 0xff))
        return false;
    o.blade = static_cast<uint8_t>(v);
    if (!c.lit(" cpblade=") || !c.number(v, 10, 3, 0xff))
        return false;
    o.cpblade = static_cast<uint8_t>(v);
    // Every accepted line carries both blade numbers, so a zelvo link always has bladeinfo.
    o.has_bladeinfo = true;
    return c.s.empty();
}

} // namespace

// vsnprintf returns the untruncated length, so a line longer than 255 characters is cut to 255
// before the newline is added.
void kernel::log_request(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    requests.append(buf, static_cast<size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1);
    requests.push_back('\n');
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    request_times.push_back(static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(now.tv_nsec));
}

// It notifies when the view differs or an address was written. The change mask is the XOR of the
// reported flags, so carrier dropping on an up link marks F_RUNNING|F_LOWER_UP. The address flag
// is cleared before returning so it never carries into a later change.
void kernel::commit(link &l, const link_view &before)
{
    link_view after(l);
    const bool written = address_written_;
    address_written_ = false;
    if ((after == before && !written) || !notify)
        return;
    notify->link_event(NEWLINK, l, before.flags ^ after.flags);
}

// Only F_USER bits come from the argument; driver bits keep their stored value. Example: stored
// 0x1002, request 0 gives 0x0002, because F_MULTICAST is changeable and F_BROADCAST is not.
void kernel::set_flags(link &l, uint32_t flags)
{
    l.flags = (l.flags & ~F_USER) | (flags & F_USER);
}

void kernel::set_carrier(link &l, bool on)
{
    l.carrier = on;
}

int kernel::setlink(const setlink_req &r)
{
    // Counted and logged before the fault and lookup checks, so refused requests still show in
    // stats and in the request log.
    stats.setlink++;
    char line[256];
    int n = snprintf(line, sizeof(line), "SETLINK index=%d", r.index);
    if (r.ifname)
        append_format(line, sizeof(line), n, " ifname=%.15s", r.ifname);
    if (r.ifi_flags || r.ifi_change) {
        append_format(line, sizeof(line), n, " flags=0x%04x", r.ifi_flags);
        if (r.ifi_change)
            append_format(line, sizeof(line), n, " change=0x%x", r.ifi_change);
    }
    uint32_t mtu = 0;
    // IFLA_MTU passed the four-byte minimum of the attribute policy; memcpy reads it without
    // needing alignment.
    if (r.mtu) {
        memcpy(&mtu, r.mtu, sizeof(mtu));
        append_format(line, sizeof(line), n, " mtu=%u", mtu);
    }
    if (r.address) {
        append_format(line, sizeof(line), n, " address=");
        for (size_t i = 0; i < r.address_len; i++)
            append_format(line, sizeof(line), n, i ? ":%02x" : "%02x", r.address[i]);
    }
    if (r.bladeinfo)
        append_format(line, sizeof(line), n, " bladeinfo=%u,%u", r.bladeinfo[0], r.bladeinfo[1]);
    log_request("%s", line);
    // An injected fault refuses the request after logging but before any lookup.
    if (fault_request)
        return fault_request;

    link *l = nullptr;
    // A positive index takes precedence; the name is a lookup key only when the index is 0 or
    // negative, and otherwise asks for a rename.
    if (r.index > 0)
        l = links.by_index(r.index);
    else if (r.ifname)
        l = links.by_name(r.ifname);
    else
        return EINVAL;
    if (!l)
        return ENODEV;
    // A link with a MAC needs at least six address bytes, and only six are copied. For a link
    // without one the length is not checked here, and EOPNOTSUPP follows inside change().
    if (r.address && r.address_len < (l->has_mac ? 6U : 0U))
        return EINVAL;

    int err = 0;
    // Steps run in the order address, MTU, name, bladeinfo, flags. An error leaves the lambda at
    // once, but steps already done stay applied and commit still compares the view.
    change(*l, [&] {
        if (r.address) {
            if (!l->has_mac) {
                err = EOPNOTSUPP;
                return;
            }
            // Ethernet and the loopback device take any unicast address but all zeros.
            static const uint8_t zero[6] = {};
            if ((l->type == TYPE_ETHER || l->type == TYPE_LOOPBACK) &&
                ((r.address[0] & 1) || !memcmp(r.address, zero, 6))) {
                err = EADDRNOTAVAIL;
                return;
            }
            memcpy(l->mac, r.address, 6);
            address_written();
        }
        if (r.mtu) {
            if (!mtu_fits(*l, mtu)) {
                err = EINVAL;
                return;
            }
            l->mtu = mtu;
        }
        // Renaming happens only when the link was found by index and the name differs.
        // links.rename refuses a name already in use, which is reported as EEXIST.
        if (r.ifname && r.index > 0 && strcmp(r.ifname, l->name) != 0) {
            if (!valid_ifname(r.ifname)) {
                err = EINVAL;
                return;
            }
            if (!links.rename(*l, r.ifname)) {
                err = EEXIST;
                return;
            }
        }
        if (r.bladeinfo) {
            l->has_bladeinfo = true;
            l->blade = r.bladeinfo[0];
            l->cpblade = r.bladeinfo[1];
        }
        // ifi_change 0 with a non-zero ifi_flags replaces every changeable bit; both 0 leaves
        // the flags alone.
        if (r.ifi_flags || r.ifi_change) {
            uint32_t f = r.ifi_flags;
            if (r.ifi_change)
                f = (f & r.ifi_change) | (l->flags & ~r.ifi_change);
            set_flags(*l, f);
        }
    });
    return err;
}

const link *kernel::getlink(int index, const char *ifname, int *err)
{
    stats.getlink++;
    // The name is logged only when it serves as the lookup key.
    if (ifname && index <= 0)
        log_request("GETLINK index=%d ifname=%.15s", index, ifname);
    else
        log_request("GETLINK index=%d", index);
    const link *l = nullptr;
    if (index > 0)
        l = links.by_index(index);
    else if (ifname)
        l = links.by_name(ifname);
    else {
        *err = EINVAL;
        return nullptr;
    }
    if (!l)
        *err = ENODEV;
    return l;
}

int kernel::ioctl(unsigned long request, const char *name, int16_t *value)
{
    // Read up front for the log lines and the set requests; the two get requests overwrite *value.
    uint16_t word = static_cast<uint16_t>(*value);
    switch (request) {
    case SIOCGIFFLAGS:
        stats.siocgifflags++;
        log_request("SIOCGIFFLAGS %.15s", name);
        break;
    case SIOCSIFFLAGS:
        stats.siocsifflags++;
        log_request("SIOCSIFFLAGS %.15s 0x%04x", name, word);
        break;
    case SIOCGIFXFLAGS:
        stats.getxflags++;
        log_request("GETXFLAGS %.15s", name);
        break;
    case SIOCSIFXFLAGS:
        stats.setxflags++;
        log_request("SETXFLAGS %.15s 0x%04x", name, word);
        break;
    case SIOCSIFRUNNING:
        stats.setrunning++;
        log_request("SETRUNNING %.15s 0x%04x", name, word);
        break;
    default:
        return ENOTTY;
    }
    // The two get requests keep working under an injected fault; the three set requests fail with
    // it.
    if (fault_request && request != SIOCGIFFLAGS && request != SIOCGIFXFLAGS)
        return fault_request;
    // ifr_name need not end in NUL, so at most 15 bytes are taken as the name.
    link *l = links.by_name(std::string_view(name, strnlen(name, 15)));
    if (!l)
        return ENODEV;
    switch (request) {
    case SIOCGIFFLAGS:
        *value = static_cast<int16_t>(l->reported_flags() & 0xffff);
        break;
    case SIOCGIFXFLAGS:
        *value = static_cast<int16_t>(l->xflags);
        break;
    case SIOCSIFFLAGS:
        // ifr_flags is a short: the kernel sign-extends it, and only changeable bits count.
        change(*l, [&] { set_flags(*l, static_cast<uint32_t>(static_cast<int32_t>(*value))); });
        break;
    case SIOCSIFXFLAGS:
        change(*l, [&] { l->xflags = word; });
        break;
    case SIOCSIFRUNNING:
        // Only F_RUNNING of the word counts, and it drives the carrier rather than the stored
        // flags.
        change(*l, [&] { l->carrier = (word & F_RUNNING) != 0; });
        break;
    }
    return 0;
}

int kernel::zelvo_add(std::string_view line)
{
    // The line is logged before it is checked, so refused lines appear in zelvo_log with their
    // errno.
    zelvo_log.append("add ");
    append_printable(zelvo_log, line);
    std::string_view name;
    link_options o;
    uint32_t flags = 0;
    int err = 0;
    // An injected fault takes precedence over parsing. The name must also be valid and unused, and
    // the MTU must be 68..65535.
    if (fault_add)
        err = fault_add;
    else if (!parse_add_line(line, name, o, flags) || !valid_ifname(name) || o.mtu < MTU_MIN ||
             o.mtu > MTU_MAX)
        err = EINVAL;
    else if (links.by_name(name))
        err = EEXIST;
    char buf[16];
    zelvo_log.append(" -> ").append(errno_text(err, buf, sizeof(buf))).push_back('\n');
    if (err) {
        stats.zelvo_errors++;
        return err;
    }
    stats.zelvo_adds++;
    // The link keeps the link_options default type, Ethernet, with the parsed MAC and MTU.
    o.mac_given = true;
    o.mtu_given = true;
    // The module takes the flag word as given, apart from the bits the kernel derives: the
    // carrier is IFF_RUNNING of the line.
    o.flags_given = true;
    o.flags = flags;
    o.carrier = (flags & F_RUNNING) != 0;
    create(name, o);
    return 0;
}

int kernel::zelvo_del(std::string_view name)
{
    // Dropping one trailing newline lets a written name match the stored one.
    if (!name.empty() && name.back() == '\n')
        name.remove_suffix(1);
    zelvo_log.append("del ");
    append_printable(zelvo_log, name);
    int err = 0;
    link *l = nullptr;
    if (fault_del)
        err = fault_del;
    else if (!(l = links.by_name(name)))
        err = ENODEV;
    char buf[16];
    zelvo_log.append(" -> ").append(errno_text(err, buf, sizeof(buf))).push_back('\n');
    if (err) {
        stats.zelvo_errors++;
        return err;
    }
    stats.zelvo_dels++;
    // destroy frees the record, so l must not be used after this call.
    destroy(*l);
    return 0;
}

// The name must already be valid and unused, because link_table::add does not check it. Starting
// flags come from the type, then noarp and up. A given flag word replaces all of them except the
// three bits derived from the carrier.
link &kernel::create(std::string_view name, const link_options &o)
{
    link &l = links.add(name);
    l.type = o.type;
    switch (o.type) {
    case TYPE_ETHER:
        l.flags = F_BROADCAST | F_MULTICAST;
        break;
    case TYPE_LOOPBACK:
        l.flags = F_LOOPBACK;
        break;
    default:
        l.flags = 0;
        break;
    }
    if (o.noarp)
        l.flags |= F_NOARP;
    if (o.up)
        l.flags |= F_UP;
    if (o.flags_given)
        l.flags = o.flags & ~(F_RUNNING | F_LOWER_UP | F_DORMANT);
    l.carrier = o.carrier;
    // Without a given MTU: 65536 for loopback, 1500 for any other type.
    l.mtu = o.mtu_given ? o.mtu : o.type == TYPE_LOOPBACK ? 65536 : 1500;
    l.has_mac = o.has_mac;
    if (o.mac_given) {
        memcpy(l.mac, o.mac, 6);
    } else if (o.type != TYPE_LOOPBACK) {
        // Locally administered unicast, unique per index.
        uint32_t i = static_cast<uint32_t>(l.index);
        const uint8_t mac[6] = {
            0x02, 0x00, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        memcpy(l.mac, mac, 6);
    }
    l.xflags = o.xflags;
    l.has_bladeinfo = o.has_bladeinfo;
    l.blade = o.blade;
    l.cpblade = o.cpblade;
    l.kind = o.kind;
    l.promisc_others = o.promisc;
    // Registration is announced with every bit marked as changed.
    if (notify)
        notify->link_event(NEWLINK, l, ~0U);
    return l;
}

// Both notifications come before links.remove frees the record, so the notifier still sees a valid
// link. The closing notification marks F_UP|F_RUNNING as changed.
void kernel::destroy(link &l)
{
    // Unregistering closes an up device first, which is announced on its own.
    if (l.flags & F_UP) {
        l.flags &= ~F_UP;
        if (notify)
            notify->link_event(NEWLINK, l, F_UP | F_RUNNING);
    }
    if (notify)
        notify->link_event(DELLINK, l, ~0U);
    links.remove(l.index);
}

} // namespace bladesim
