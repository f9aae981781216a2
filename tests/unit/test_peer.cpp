// Peer registry: adding and deleting peers, the fate of a lost peer's interface records,
// and the lookups across every peer and my_interface_list.
#include <random>
#include <string>

#include "transport_test_util.h"

using namespace transport_test;

namespace
{

// Fixture for peer tests: each peer sits on one end of a non-blocking AF_UNIX socket pair with
// korvid_tcp_read as its read callback, and every configuration record it creates is kept so
// TearDown can take it out of the process-wide configuration list.
class PeerTest : public TransportTest
{
  protected:
    // A peer on one end of a socket pair; the other end is returned in *far.
    korvid_peer *new_peer(int *far = nullptr)
    {
        int fds[2];
        // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which this
        // pointer-returning helper cannot do.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        korvid_peer *peer = korvid_peer_add(fds[0], korvid_tcp_read);
        EXPECT_NE(peer, nullptr);
        // Without a caller for the far end it is closed at once; the peer stays listed, and its
        // own socket would read end of stream.
        if (far != nullptr)
            *far = fds[1];
        else
            close(fds[1]);
        return peer;
    }

    // Insertion puts the record at the head of the list, so later records come first in every
    // walk; the tests' expected orders are built on that.
    static void give(korvid_peer *peer, korvid_interface *intf)
    {
        korvid_interface_list_insert(&peer->peer_interface_list, intf);
    }

    static void give_mine(korvid_interface *intf)
    {
        korvid_interface_list_insert(&my_interface_list, intf);
    }

    // Per-interface configuration records live for the whole process: remove ours again.
    korvid_interface_conf *configure(const char *name)
    {
        // Each record handed back is remembered, whether it existed before or not, so TearDown
        // frees it.
        korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(name, 1);
        confs_.push_back(conf);
        return conf;
    }
    void TearDown() override
    {
        // Unlinked before being freed, so korvid_interface_conf_list never keeps a pointer to
        // freed memory; this runs before the base TearDown.
        for (korvid_interface_conf *conf : confs_) {
            SLIST_REMOVE(&korvid_interface_conf_list, conf, korvid_interface_conf, next);
            free(conf->ifname);
            free(conf);
        }
        TransportTest::TearDown();
    }

  private:
    std::vector<korvid_interface_conf *> confs_;
};

// Two peers added in turn: b, the second, must head korvid_peer_list with a pending read event, no
// queued messages and no interface records.
TEST_F(PeerTest, AddListsNewestFirstWithReadEventArmedAndEmptyQueue)
{
    korvid_peer *a = new_peer();
    korvid_peer *b = new_peer();
    ASSERT_EQ(SLIST_FIRST(&korvid_peer_list), b);
    EXPECT_EQ(SLIST_NEXT(b, peer_next), a);

    EXPECT_TRUE(event_pending(&b->peer_event, EV_READ, nullptr));
    EXPECT_TRUE(TAILQ_EMPTY(&b->peer_msg_head));
    EXPECT_TRUE(SLIST_EMPTY(&b->peer_interface_list));
    EXPECT_EQ(b->peer_write_queue.ev_base, nullptr); // set up by the first blocked write
}

TEST_F(PeerTest, DeleteClosesSocketAndSecondDeletionDoesNothing)
{
    int far;
    korvid_peer *peer = new_peer(&far);
    korvid_peer *other = new_peer();

    // Only the first peer goes; the other one shows that deletion unlinks the right entry.
    korvid_peer_del(peer, 0);
    EXPECT_EQ(peer_count(), 1);
    EXPECT_EQ(SLIST_FIRST(&korvid_peer_list), other);
    // The peer's socket is closed: the far end sees the end of the stream.
    char c;
    // A return of 0 from recv is end of stream, so the peer's socket end was closed rather than
    // left open.
    EXPECT_EQ(recv(far, &c, 1, 0), 0);
    // A peer that never queued had no write event to delete.
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del: event_del: failed to delete "
                     "peer_write_queue\n\n",
                     LOG_DEBUG),
              1);

    // The log size is taken here so that any line written by the second deletion would show up as
    // a difference.
    const size_t lines = log_lines().size();
    korvid_peer_del(peer, 0); // freed: only its address is compared
    EXPECT_EQ(peer_count(), 1);
    EXPECT_EQ(log_lines().size(), lines);
    close(far);
}

// Packets queued behind a full socket must be freed with the peer, not sent.
TEST_F(PeerTest, DeleteDropsQueuedMessagesUnsent)
{
    int far;
    korvid_peer *peer = new_peer(&far);
    // Fill the socket so that packets have to wait in the queue.
    char fill[4096] = {};
    // Sends until the kernel buffer is full and the non-blocking send fails, so the later writes
    // cannot go out directly.
    while (send(peer->peer_socket, fill, sizeof(fill), MSG_DONTWAIT) > 0) {
    }
    // A packet of type 2 with length 35 and all other bytes zero.
    const char pkt[35] = {2, 35};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(korvid_tcp_write_buffer(peer, pkt, sizeof(pkt)), 35);
    // 3 × 35 = 105 bytes counted as queued: none of the three writes reached the socket.
    ASSERT_EQ(peer->peer_msg_bytes, 3 * sizeof(pkt));

    korvid_peer_del(peer, 0); // leak checkers see the queue freed
    EXPECT_EQ(peer_count(), 0);
    // Here the failed event_del line must not appear, unlike for a peer that never queued: the
    // blocked write set up the write event, so deleting it succeeds.
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del: event_del: failed to delete "
                     "peer_write_queue\n\n"),
              0);
    close(far);
}

// fpib0 is marked fpib and unregistered; plain0 and conf0 (configured but not fpib) both move to
// my_interface_list with a grace time.
TEST_F(PeerTest, ServerLostConnectionKeepsPortsForGraceTimeButRemovesFpib)
{
    korvid_interface_conf *fpib = configure("fpib0");
    fpib->fpib = 1;
    configure("conf0"); // configured, but not fpib

    korvid_peer *peer = new_peer();
    give(peer, make_interface("plain0", 1));
    give(peer, make_interface("fpib0", 2));
    give(peer, make_interface("conf0", 3));
    // 65536 + 45 = 65581 = 0x1002D; its low 16 bits give the 45 expected below.
    korvid_local_grace_time = 65536 + 45; // only the low 16 bits are kept

    korvid_peer_del(peer, 0);

    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del(): Removing fpib fpib0\n", LOG_DEBUG), 1);
    EXPECT_EQ(logged(unregistered("fpib0")), 1);
    EXPECT_EQ(logged(unregistered("plain0")) + logged(unregistered("conf0")), 0);
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del(): Set grace time for plain0\n", LOG_DEBUG),
              1);
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del(): Set grace time for conf0\n", LOG_DEBUG),
              1);
    // Taken from the head of the peer's list, pushed at the head of my_interface_list.
    ASSERT_EQ(count(my_interface_list), 2);
    // The peer's list held conf0, fpib0, plain0 from the head; taking plain0 and then conf0 and
    // pushing each at the head of my_interface_list leaves plain0 first and conf0 second.
    korvid_interface *first = SLIST_FIRST(&my_interface_list);
    korvid_interface *second = SLIST_NEXT(first, interface_next);
    EXPECT_STREQ(first->interface_name, "plain0");
    EXPECT_STREQ(second->interface_name, "conf0");
    EXPECT_EQ(first->grace_time_seconds, 45);
    EXPECT_EQ(second->grace_time_seconds, 45);
    // The moved record keeps the uid it had in the peer's list.
    EXPECT_EQ(first->interface_uid, 1u);
}

// Flushing with a nonzero argument deletes every peer and unregisters each record instead of
// keeping it in grace, so my_interface_list stays empty.
TEST_F(PeerTest, FlushWithNowRemovesEveryRemotePort)
{
    korvid_peer *a = new_peer();
    korvid_peer *b = new_peer();
    give(a, make_interface("a0", 1));
    give(a, make_interface("a1", 2));
    give(b, make_interface("b0", 3));

    korvid_peer_flush(1);

    EXPECT_EQ(peer_count(), 0);
    EXPECT_TRUE(SLIST_EMPTY(&my_interface_list));
    EXPECT_EQ(logged("korvid_peer_flush: korvid_peer_flush()\n\n", LOG_DEBUG), 1);
    for (const char *name : {"a0", "a1", "b0"})
        EXPECT_EQ(logged(unregistered(name)), 1) << name;
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del(): Set grace time for a0\n"), 0);
}

// In client mode a lost peer's records are freed: none moves to my_interface_list, gets a grace
// time or is unregistered.
TEST_F(PeerTest, ClientLostConnectionFreesItsLocalRecords)
{
    korvid_mode = KORVID_MODE_CLIENT;
    korvid_peer *server = new_peer();
    give(server, make_interface("eth0", 1));
    give(server, make_interface("eth1", 2));

    korvid_peer_del(server, 0);

    EXPECT_EQ(peer_count(), 0);
    EXPECT_TRUE(SLIST_EMPTY(&my_interface_list));
    EXPECT_EQ(logged("korvid_peer_del: korvid_peer_del(): Set grace time for eth0\n"), 0);
    EXPECT_EQ(logged(unregistered("eth0")) + logged(unregistered("eth1")), 0);
}

// Two peers and my_interface_list, built so that the list orders decide each lookup.
class LookupTest : public PeerTest
{
  protected:
    // Resulting orders: korvid_peer_list is newer, older; older's list is eth0, dup; newer's is
    // newest, shared, twin; my_interface_list is mine, shared. The third argument of
    // make_interface is the secondary name.
    void SetUp() override
    {
        PeerTest::SetUp();
        older = new_peer();
        newer = new_peer();
        give(older, make_interface("dup", 0x0a, "sec")); // same uid as newer's "twin"
        give(older, older_eth = make_interface("eth0", 0x0b));
        give(newer, make_interface("twin", 0x0a));
        give(newer, newer_name = make_interface("shared", 0x0c, "sec"));
        give(newer, make_interface("newest", 0x0d));
        give_mine(make_interface("shared", 0x0e));
        give_mine(mine_only = make_interface("mine", 0x0f, "msec"));
    }
    korvid_peer *older = nullptr, *newer = nullptr;
    korvid_interface *older_eth = nullptr, *newer_name = nullptr, *mine_only = nullptr;
};

TEST_F(LookupTest, PeerLookupsVisitNewestPeerFirst)
{
    // The owner of a record is the peer whose list holds it, not any peer with its uid.
    korvid_interface *dup = korvid_interface_list_lookup(&older->peer_interface_list, 0x0a, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(korvid_peer_lookup_by_interface(dup), older);
    EXPECT_EQ(korvid_peer_lookup_by_interface(older_eth), older);
    EXPECT_EQ(korvid_peer_lookup_by_interface(newer_name), newer);
    EXPECT_EQ(korvid_peer_lookup_by_interface(mine_only), nullptr);
    // A record in no list matches no peer even though its uid equals a listed one.
    korvid_interface probe{};
    probe.interface_uid = 0x0a; // in no list
    EXPECT_EQ(korvid_peer_lookup_by_interface(&probe), nullptr);

    EXPECT_EQ(korvid_peer_lookup_by_ifname("eth0"), older);
    EXPECT_EQ(korvid_peer_lookup_by_ifname("shared"), newer);
    EXPECT_EQ(korvid_peer_lookup_by_ifname("mine"), nullptr);
    // "eth" is not matched against "eth0": names are compared whole, not by prefix.
    EXPECT_EQ(korvid_peer_lookup_by_ifname("eth"), nullptr);
}

TEST_F(LookupTest, InterfaceLookupsSearchPeersBeforeMyInterfaceList)
{
    struct Case {
        const char *what;
        korvid_interface *got;
        const char *name; // expected record's name, or null for none
        uint32_t uid;
    };
    const Case cases[] = {
        {"uid of two names, the newer peer's",
         korvid_interface_list_lookup(&newer->peer_interface_list, 0x0a, "twin"), "twin", 0x0a},
        {"uid of two names, the older peer's",
         korvid_interface_list_lookup(&older->peer_interface_list, 0x0a, "dup"), "dup", 0x0a},
        {"uid with the name of another list",
         korvid_interface_list_lookup(&newer->peer_interface_list, 0x0a, "dup"), nullptr, 0},
        {"name with another uid", korvid_interface_list_lookup(&my_interface_list, 0x0c, "shared"),
         nullptr, 0},
        {"uid and name in my list",
         korvid_interface_list_lookup(&my_interface_list, 0x0e, "shared"), "shared", 0x0e},
        {"unknown uid", korvid_interface_list_lookup(&my_interface_list, 0x99, "mine"), nullptr, 0},
        {"name in a peer and my list", korvid_interface_lookup_by_name("shared"), "shared", 0x0c},
        {"name only in my list", korvid_interface_lookup_by_name("mine"), "mine", 0x0f},
        {"unknown name", korvid_interface_lookup_by_name("nope"), nullptr, 0},
        {"secondary in both peers", korvid_interface_lookup_secondary_by_name("sec"), "shared",
         0x0c},
        {"secondary in my list", korvid_interface_lookup_secondary_by_name("msec"), "mine", 0x0f},
        {"empty secondary", korvid_interface_lookup_secondary_by_name(""), "newest", 0x0d},
        {"unknown secondary", korvid_interface_lookup_secondary_by_name("se"), nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.name == nullptr) {
            EXPECT_EQ(c.got, nullptr);
            continue;
        }
        ASSERT_NE(c.got, nullptr);
        EXPECT_STREQ(c.got->interface_name, c.name);
        EXPECT_EQ(c.got->interface_uid, c.uid);
    }
    EXPECT_EQ(korvid_interface_lookup_by_name("eth0"), older_eth);
    EXPECT_EQ(korvid_interface_lookup_by_name("shared"), newer_name);
    EXPECT_EQ(korvid_interface_lookup_secondary_by_name("msec"), mine_only);
}

TEST_F(LookupTest, NothingMatchesWithNoPeersAndAnEmptyList)
{
    korvid_mode = KORVID_MODE_CLIENT;
    // In client mode the flush frees the peers' records instead of moving them, and
    // free_my_interfaces empties the local list, so every lookup below, even with an empty key,
    // has nothing to find.
    korvid_peer_flush(0);
    free_my_interfaces();
    korvid_interface probe{};
    EXPECT_EQ(korvid_peer_lookup_by_interface(&probe), nullptr);
    EXPECT_EQ(korvid_peer_lookup_by_ifname(""), nullptr);
    EXPECT_EQ(korvid_interface_list_lookup(&my_interface_list, 0, ""), nullptr);
    EXPECT_EQ(korvid_interface_lookup_by_name(""), nullptr);
    EXPECT_EQ(korvid_interface_lookup_secondary_by_name(""), nullptr);
}

TEST_F(LookupTest, OrderHoldsWhileRecordsMoveBetweenLists)
{
    // dup follows eth0 because eth0 was inserted after it, at the head.
    korvid_interface *dup = SLIST_NEXT(older_eth, interface_next);
    ASSERT_NE(dup, nullptr);
    ASSERT_STREQ(dup->interface_name, "dup");

    // The older peer is lost: its records go to the head of my_interface_list, still behind
    // every peer's records in the lookups.
    korvid_peer_del(older, 0);
    // Deleting older moved eth0 and then dup to the head of my_interface_list, leaving dup, eth0,
    // mine, shared.
    EXPECT_EQ(korvid_interface_list_lookup(&my_interface_list, 0x0a, "dup"), dup);
    EXPECT_EQ(korvid_peer_lookup_by_interface(dup), nullptr);
    // No peer holds eth0 any more, so the name lookup falls through to my_interface_list and finds
    // the same record.
    EXPECT_EQ(korvid_interface_lookup_by_name("eth0"), older_eth);
    EXPECT_EQ(korvid_peer_lookup_by_ifname("eth0"), nullptr);
    // newer's shared still comes before dup, which now sits in my_interface_list.
    EXPECT_EQ(korvid_interface_lookup_secondary_by_name("sec"), newer_name);
    EXPECT_EQ(korvid_interface_list_lookup_by_name(&my_interface_list, "eth0"), older_eth);
    EXPECT_EQ(korvid_interface_list_lookup(&newer->peer_interface_list, 0x0b, "eth0"), nullptr);

    // A newest peer takes one back, as the graceful-restart bind does: it now wins the uid
    // it shares with the other peer's record.
    korvid_peer *newest = new_peer();
    // Removed before the insert because the record has a single interface_next link and can belong
    // to one list only.
    korvid_interface_list_remove(&my_interface_list, dup);
    korvid_interface_list_insert(&newest->peer_interface_list, dup);
    EXPECT_EQ(korvid_interface_list_lookup(&newest->peer_interface_list, 0x0a, "dup"), dup);
    EXPECT_EQ(korvid_interface_list_lookup(&my_interface_list, 0x0a, "dup"), nullptr);
    EXPECT_EQ(korvid_peer_lookup_by_interface(dup), newest);
    // newest now heads korvid_peer_list, so its dup comes before newer's shared for "sec".
    EXPECT_EQ(korvid_interface_lookup_secondary_by_name("sec"), dup);

    // Two records of one name in my_interface_list: the one nearer the head.
    korvid_interface *again = make_interface("eth0", 0x0b);
    // again is pushed ahead of older_eth in my_interface_list, so both the name and the
    // uid-and-name lookups return it until it is removed.
    give_mine(again);
    EXPECT_EQ(korvid_interface_lookup_by_name("eth0"), again);
    EXPECT_EQ(korvid_interface_list_lookup(&my_interface_list, 0x0b, "eth0"), again);
    // Unlinked before free so the list does not point into freed memory; older_eth is then the
    // first eth0 again.
    korvid_interface_list_remove(&my_interface_list, again);
    free(again);
    EXPECT_EQ(korvid_interface_lookup_by_name("eth0"), older_eth);
}

// Random insertions, removals, moves and lost peers, with every lookup compared after each
// step against a walk over the lists in the order the lookups promise.
class IndexTest : public PeerTest
{
  protected:
    // Reference search in the promised order: peers from the head of korvid_peer_list, each list
    // from its head, then my_interface_list. The first letter of what selects the key: 'u'
    // compares uids parsed from key, 'n' names, anything else secondary names.
    static korvid_interface *walk(const char *what, const std::string &key)
    {
        auto match = [&](const korvid_interface *i) {
            return what[0] == 'u'   ? i->interface_uid == std::stoul(key)
                   : what[0] == 'n' ? key == i->interface_name
                                    : key == i->interface_secondary;
        };
        korvid_peer *peer;
        korvid_interface *intf;
        SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
        {
            SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
            {
                if (match(intf))
                    return intf;
            }
        }
        SLIST_FOREACH(intf, &my_interface_list, interface_next)
        {
            if (match(intf))
                return intf;
        }
        return nullptr;
    }
    // Finds the holding peer by pointer identity, never by uid or name; records in
    // my_interface_list have no owner.
    static korvid_peer *owner(const korvid_interface *found)
    {
        korvid_peer *peer;
        const korvid_interface *intf;
        SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
        {
            SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
            {
                if (intf == found)
                    return peer;
            }
        }
        return nullptr;
    }
    // Searches one list only, needing both uid and name to match.
    static korvid_interface *walk_port(const sinterface_list *list, uint32_t uid,
                                       const std::string &name)
    {
        korvid_interface *intf;
        SLIST_FOREACH(intf, list, interface_next)
        {
            if (intf->interface_uid == uid && name == intf->interface_name)
                return intf;
        }
        return nullptr;
    }
    // Name-only search within one list, used for the peer-by-name and my_interface_list checks.
    static korvid_interface *walk_list(const sinterface_list *list, const std::string &name)
    {
        korvid_interface *intf;
        SLIST_FOREACH(intf, list, interface_next)
        {
            if (name == intf->interface_name)
                return intf;
        }
        return nullptr;
    }
};

TEST_F(IndexTest, LookupsAgreeWithAWalkOverTheLists)
{
    // Fixed seed: every run plays the same 3000 steps, so a failing step number can be reproduced.
    std::mt19937 rng(7);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const char *names[] = {"p0", "p1", "p2", "p3"};
    // Two of the four entries are empty, so half of the new records get no secondary and the empty
    // key is checked too.
    const char *secondaries[] = {"", "", "s0", "s1"};
    std::vector<korvid_peer *> peers;
    std::vector<korvid_interface *> records;
    // Picks among peers.size() + 1 lists; an index equal to peers.size() selects
    // my_interface_list.
    auto list_of_random = [&]() -> sinterface_list * {
        size_t i = pick(peers.size() + 1);
        return i == peers.size() ? &my_interface_list : &peers[i]->peer_interface_list;
    };
    for (int step = 0; step < 3000; step++) {
        // op 0–3 adds a record, 4–5 moves one, 6–7 frees one, 8 adds a peer and 9 deletes one;
        // with no records an add is forced, and with no peers a peer is added.
        const size_t op = pick(10);
        if (op < 4 || records.empty()) {
            // A new record.
            korvid_interface *r = make_interface(names[pick(4)], 1 + pick(3), secondaries[pick(4)]);
            korvid_interface_list_insert(list_of_random(), r);
            records.push_back(r);
        } else if (op < 6) {
            // Moved to the head of some list, as a bind or a lost peer does.
            korvid_interface *r = records[pick(records.size())];
            // interface_list names the list the record is in, so it can be removed without
            // searching.
            korvid_interface_list_remove(r->interface_list, r);
            korvid_interface_list_insert(list_of_random(), r);
        } else if (op < 8) {
            // Unlinked and freed, as a deleted link is.
            const size_t i = pick(records.size());
            korvid_interface *r = records[i];
            korvid_interface_list_remove(r->interface_list, r);
            free(r);
            records.erase(records.begin() + static_cast<long>(i));
        } else if (op == 8 || peers.empty()) {
            peers.push_back(new_peer());
        } else {
            // A lost peer: its records go to my_interface_list (server) or are freed.
            const size_t i = pick(peers.size());
            // The mode is chosen at random for this deletion and set back to server right after
            // it.
            korvid_mode = pick(2) ? KORVID_MODE_SERVER : KORVID_MODE_CLIENT;
            if (korvid_mode == KORVID_MODE_CLIENT) {
                // In client mode the peer's records are freed, so they are dropped from records
                // first, while reading their interface_list is still valid; in server mode they
                // move to my_interface_list and stay tracked.
                sinterface_list *gone = &peers[i]->peer_interface_list;
                std::erase_if(records,
                              [gone](korvid_interface *r) { return r->interface_list == gone; });
            }
            korvid_peer_del(peers[i], 0);
            korvid_mode = KORVID_MODE_SERVER;
            peers.erase(peers.begin() + static_cast<long>(i));
        }

        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(testing::Message() << "step " << step << " key " << k);
            const std::string name = names[k];
            // Every lookup must return the exact pointer the reference walk finds, not just an
            // equal record.
            ASSERT_EQ(korvid_interface_lookup_by_name(names[k]), walk("name", name));
            ASSERT_EQ(korvid_interface_lookup_secondary_by_name(secondaries[k]),
                      walk("secondary", secondaries[k]));
            // my_interface_list and every peer's list, each with uids 1 to 3 against the current
            // name.
            std::vector<sinterface_list *> lists{&my_interface_list};
            for (korvid_peer *p : peers)
                lists.push_back(&p->peer_interface_list);
            for (sinterface_list *list : lists)
                for (uint32_t uid = 1; uid <= 3; uid++)
                    ASSERT_EQ(korvid_interface_list_lookup(list, uid, names[k]),
                              walk_port(list, uid, name));
            // The peer lookups skip my_interface_list: walk the peers alone.
            korvid_peer *want = nullptr;
            // The expected peer is the first in korvid_peer_list whose own list has the name;
            // my_interface_list plays no part.
            for (korvid_peer *p = SLIST_FIRST(&korvid_peer_list); p && !want;
                 p = SLIST_NEXT(p, peer_next))
                if (walk_list(&p->peer_interface_list, name) != nullptr)
                    want = p;
            ASSERT_EQ(korvid_peer_lookup_by_ifname(names[k]), want);
            ASSERT_EQ(korvid_interface_list_lookup_by_name(&my_interface_list, names[k]),
                      walk_list(&my_interface_list, name));
        }
        // Each record names the peer that holds it, and the counts follow every move.
        size_t remote = 0;
        for (korvid_interface *r : records) {
            // Each record's owner must follow every insert, move and lost peer, including those
            // now in my_interface_list that have none.
            ASSERT_EQ(korvid_peer_lookup_by_interface(r), owner(r));
            remote += r->interface_remote;
        }
        // korvid_remote_port_count must equal the number of tracked records flagged
        // interface_remote after each step.
        ASSERT_EQ(korvid_remote_port_count, remote);
        for (korvid_peer *p : peers) {
            size_t n = 0;
            korvid_interface *intf;
            SLIST_FOREACH(intf, &p->peer_interface_list, interface_next)
            n++;
            // peer_port_count must equal the length of that peer's list after every insert, move
            // and removal.
            ASSERT_EQ(p->peer_port_count, n);
        }
    }
}

} // namespace
