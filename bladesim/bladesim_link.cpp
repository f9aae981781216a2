/*
 * Owns link records in index-addressed slots_, while names_ maps each name to its record. Each
 * names_ key is a string_view into that record's own name buffer, so every step that rewrites or
 * frees a name erases the map entry first. link_view copies the fields a notification shows so
 * that kernel::change can compare the link before and after an edit.
 */
#include "bladesim_link.h"

#include <cstring>

namespace bladesim
{

link_view::link_view(const link &l)
    : flags(l.reported_flags()), mtu(l.mtu), promisc(l.promiscuity()), type(l.type),
      xflags(l.xflags), blade(l.blade), cpblade(l.cpblade), has_mac(l.has_mac),
      has_bladeinfo(l.has_bladeinfo), kind(l.kind)
{
    memcpy(mac, l.mac, sizeof(mac));
    // The whole 16-byte name is compared, including the bytes after the terminator; rename zeroes
    // the buffer so those bytes stay zero.
    memcpy(name, l.name, sizeof(name));
}

bool valid_ifname(std::string_view name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == ':' || c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
            c == '\v' || c == '\f')
            return false;
    return true;
}

link *link_table::by_name(std::string_view name) const
{
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second;
}

link &link_table::add(std::string_view name)
{
    // Like the kernel, indexes only grow: a deleted link's index is not handed out again.
    int index = next_index_++;
    if (static_cast<size_t>(index) >= slots_.size())
        slots_.resize(index + 1);
    auto l = std::make_unique<link>();
    l->index = index;
    // The record starts zeroed, so the name stays NUL-terminated only when it has at most 15
    // bytes, which is a precondition of add.
    memcpy(l->name, name.data(), name.size());
    link *p = l.get();
    slots_[index] = std::move(l);
    // The key views p->name, not the caller's buffer, so it stays valid after the caller's string
    // goes away.
    names_.emplace(std::string_view(p->name), p);
    return *p;
}

void link_table::remove(int index)
{
    link *l = by_index(index);
    if (!l)
        return;
    // The key views l->name, so it must be erased before reset frees the record.
    names_.erase(std::string_view(l->name));
    slots_[index].reset();
}

bool link_table::rename(link &l, std::string_view name)
{
    if (!valid_ifname(name) || by_name(name))
        return false;
    // The old key views the buffer about to be overwritten, so it is erased first.
    names_.erase(std::string_view(l.name));
    memset(l.name, 0, sizeof(l.name));
    memcpy(l.name, name.data(), name.size());
    names_.emplace(std::string_view(l.name), &l);
    return true;
}

void link_table::clear()
{
    names_.clear();
    slots_.clear();
    // Slot 0 stays an empty placeholder; next_index_ is not reset, so new links still get higher
    // indexes.
    slots_.resize(1);
}

} // namespace bladesim
