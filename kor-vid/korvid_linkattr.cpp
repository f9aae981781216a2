/*
 * Translates between the two link attribute numberings: a forced keyword, or one learnt once from
 * the start-up dump, decides whether link attributes are read and written as the router kernel
 * numbers them or as stock Linux does. The keyword is set first, observe then counts each dump
 * message's evidence, and learn settles the numbering from those counts. After that, parse
 * renumbers incoming attributes into router numbers and out maps router numbers back for requests.
 * Until learn has settled stock, both translations are the identity; forget resets what was learnt
 * so the next learn starts over.
 */
#include "korvid_linkattr.h"

#include <cstring>

#include "korvid_log.h"

namespace
{

// A keyword other than AUTO wins over anything learnt; AUTO in learnt_numbering means nothing is
// settled yet, and it is then read as router.
korvid_numbering keyword_numbering = KORVID_NUMBERING_AUTO;
korvid_numbering learnt_numbering = KORVID_NUMBERING_AUTO;

// The attribute numbers that reveal the numbering.
constexpr int shape_attr_xflags = 26; // router: u16 xflags; stock: nested per-family block
constexpr int shape_attr_blade = 30;  // router: 2-byte blade information; stock: u32

// Stock Linux's numbers of the attributes both kernels have. Numbers 1 to 22 are the same on
// both; the router's own attributes have no stock counterpart and stay absent.
struct renumbered {
    int stock;
    int router;
};
// Stock attributes 1 to this number are copied across unchanged; stock numbers above it reach the
// router table only through shared_moved.
constexpr int shared_low_last = IFLA_VFINFO_LIST; // 1..22 identical
constexpr renumbered shared_moved[] = {
    {23, IFLA_STATS64},
    {26, IFLA_AF_SPEC},
    {30, IFLA_PROMISCUITY},
};
// Past any stock attribute number this daemon could meet for a link.
constexpr int stock_attr_max = 127;

// True when len bytes from data are a sequence of whole attributes.
bool nested_block(const unsigned char *data, int len)
{
    // An empty block is not a nested block, so a zero-length attribute 26 never counts as stock.
    if (len < static_cast<int>(sizeof(struct rtattr)))
        return false;
    while (len > 0) {
        if (len < static_cast<int>(sizeof(struct rtattr)))
            return false;
        struct rtattr a;
        memcpy(&a, data, sizeof(a));
        // An attribute that runs past the block's end makes the whole block invalid.
        if (a.rta_len < sizeof(struct rtattr) || a.rta_len > len)
            return false;
        const int step = static_cast<int>(RTA_ALIGN(a.rta_len));
        // The final attribute's alignment padding may be missing from the block: with len 10 and
        // rta_len 10, step is 12, which is at least len, so the block still counts as whole.
        if (step >= len)
            return true;
        data += step;
        len -= step;
    }
    return true;
}

} // namespace

int korvid_linkattr_set_keyword(const char *word)
{
    if (word == nullptr)
        return -1;
    // Any other word leaves the current setting unchanged.
    if (strcmp(word, "auto") == 0)
        keyword_numbering = KORVID_NUMBERING_AUTO;
    else if (strcmp(word, "router") == 0)
        keyword_numbering = KORVID_NUMBERING_ROUTER;
    else if (strcmp(word, "stock") == 0)
        keyword_numbering = KORVID_NUMBERING_STOCK;
    else
        return -1;
    return 0;
}

korvid_numbering korvid_linkattr_keyword(void)
{
    return keyword_numbering;
}

korvid_numbering korvid_linkattr_numbering(void)
{
    if (keyword_numbering != KORVID_NUMBERING_AUTO)
        return keyword_numbering;
    // Until the start-up dump has told, messages are read as the router kernel numbers them.
    return learnt_numbering == KORVID_NUMBERING_STOCK ? KORVID_NUMBERING_STOCK
                                                      : KORVID_NUMBERING_ROUTER;
}

const char *korvid_linkattr_name(korvid_numbering numbering)
{
    switch (numbering) {
    case KORVID_NUMBERING_ROUTER:
        return "router";
    case KORVID_NUMBERING_STOCK:
        return "stock";
    default:
        return "auto";
    }
}

void korvid_linkattr_observe(korvid_linkattr_evidence *ev, const struct nlmsghdr *h)
{
    // Messages that are not RTM_NEWLINK, or are too short for the ifinfomsg header, are not
    // counted in links.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return;
    ev->links++;
    const auto *base = reinterpret_cast<const unsigned char *>(h);
    int off = static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct ifinfomsg))));
    const int end = static_cast<int>(h->nlmsg_len);
    int router = 0;
    int stock = 0;
    while (end - off >= static_cast<int>(sizeof(struct rtattr))) {
        struct rtattr a;
        memcpy(&a, base + off, sizeof(a));
        // A malformed attribute ends the scan, but shapes counted before it still count.
        if (a.rta_len < sizeof(a) || a.rta_len > end - off)
            break;
        // The mask clears the nested and byte-order flag bits, so a flagged attribute 26 still
        // matches.
        const int type = a.rta_type & NLA_TYPE_MASK;
        const int payload = a.rta_len - static_cast<int>(sizeof(a));
        // For example, a payload of 2 counts as router, while a valid 12-byte nested payload
        // counts as stock; a payload of 3, or a non-nested one, counts for neither.
        if (type == shape_attr_xflags) {
            // The 16-bit word may travel in 32 bits. A per-family block is never that short:
            // it holds at least one family's settings.
            if (payload == 2 || payload == 4)
                router++;
            else if (payload > 4 && nested_block(base + off + sizeof(a), payload))
                stock++;
        } else if (type == shape_attr_blade) {
            if (payload == 2)
                router++;
            else if (payload == 4)
                stock++;
        }
        off += static_cast<int>(RTA_ALIGN(a.rta_len));
    }
    if (router > 0 && stock == 0)
        ev->router++;
    else if (stock > 0 && router == 0)
        ev->stock++;
    else if (stock > 0 && router > 0) {
        ev->router++;
        ev->stock++;
    }
}

int korvid_linkattr_learn(const char *fn, const korvid_linkattr_evidence &ev)
{
    // With a forced keyword the evidence is ignored, and learnt_numbering is left as it was.
    if (keyword_numbering != KORVID_NUMBERING_AUTO) {
        korvid_log(LOG_INFO,
                   "%s: link attributes: %s kernel numbering, set by kernel_numbering\n\n", fn,
                   korvid_linkattr_name(keyword_numbering));
        return 0;
    }
    // On a contradiction learnt_numbering is not changed, so reads keep the numbering they had
    // before.
    if (ev.router > 0 && ev.stock > 0) {
        korvid_log(LOG_ERR,
                   "%s: link attributes: %d of %d links have the router kernel's shape and %d "
                   "stock Linux's: set kernel_numbering router or stock\n\n",
                   fn, ev.router, ev.links, ev.stock);
        return -1;
    }
    if (ev.stock > 0) {
        learnt_numbering = KORVID_NUMBERING_STOCK;
        korvid_log(
            LOG_INFO,
            "%s: link attributes: stock kernel numbering, attribute 26 a per-family block or "
            "30 a 32-bit count in %d of %d links; router-only settings (xflags, blade information, "
            "running state) are unavailable\n\n",
            fn, ev.stock, ev.links);
        return 0;
    }
    // With no evidence at all the router numbering is assumed, the same reading as before
    // learning.
    learnt_numbering = KORVID_NUMBERING_ROUTER;
    if (ev.router > 0)
        korvid_log(
            LOG_INFO,
            "%s: link attributes: router kernel numbering, attribute 26 an xflags word or 30 a "
            "blade information in %d of %d links\n\n",
            fn, ev.router, ev.links);
    else
        korvid_log(LOG_INFO,
                   "%s: link attributes: router kernel numbering, assumed: none of %d links shows "
                   "attribute 26 or 30\n\n",
                   fn, ev.links);
    return 0;
}

void korvid_linkattr_forget(void)
{
    learnt_numbering = KORVID_NUMBERING_AUTO;
}

void korvid_linkattr_parse(struct rtattr *tb[], struct rtattr *rta, int len)
{
    if (korvid_linkattr_numbering() != KORVID_NUMBERING_STOCK) {
        parse_rtattr(tb, IFLA_MAX, rta, len);
        return;
    }
    // Attributes are parsed against stock numbers up to stock_attr_max, then copied into tb under
    // their router numbers.
    struct rtattr *stock[stock_attr_max + 1] = {};
    parse_rtattr(stock, stock_attr_max, rta, len);
    for (int type = 1; type <= shared_low_last; type++)
        tb[type] = stock[type];
    // Router numbers above the shared range are cleared so that router-only attributes read as
    // absent; only the moved ones are then refilled, so stock 26 lands in tb[IFLA_AF_SPEC].
    for (int type = shared_low_last + 1; type <= IFLA_MAX; type++)
        tb[type] = nullptr;
    for (const renumbered &r : shared_moved)
        tb[r.router] = stock[r.stock];
}

int korvid_linkattr_out(int type)
{
    if (korvid_linkattr_numbering() != KORVID_NUMBERING_STOCK)
        return type;
    if (type >= 1 && type <= shared_low_last)
        return type;
    for (const renumbered &r : shared_moved)
        if (r.router == type)
            return r.stock;
    // For example, IFLA_PROMISCUITY gives 30 on stock Linux, while a router-only attribute gives
    // -1, which a caller must not put in a request.
    return -1;
}
