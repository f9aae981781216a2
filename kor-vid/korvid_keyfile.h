// korvid_keyfile: the peer key file (keyword peer_key_file) and the TCP-MD5 keys it gives to
// sockets. Its checks (a regular file of root or of the daemon's own user, no access for group
// or others), its lines "ADDRESS[/PREFIXLEN] KEY", and the installing of a key on a socket.
// A key lives only from the read of the file to its install; its bytes are cleared then, and
// no message of this module quotes anything the file holds.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "korvid_prefix.h"

constexpr size_t KORVID_KEY_MAX = 80;           // the kernel's TCP_MD5SIG_MAXKEYLEN
constexpr size_t KORVID_KEYFILE_MAX = 1u << 16; // bytes; a larger file is refused

struct korvid_key {
    korvid_prefix key_prefix;
    unsigned key_line; // line number in the file
    size_t key_size;   // 1 to KORVID_KEY_MAX; 0 once the key was forgotten
    unsigned char key_secret[KORVID_KEY_MAX];
};

// The lines of one file. Its storage is taken once, before any key is copied into it, and
// cleared when the set is cleared or destroyed: no copy of a key is left in freed memory.
class korvid_keyset
{
  public:
    korvid_keyset() = default;
    korvid_keyset(const korvid_keyset &) = delete;
    korvid_keyset &operator=(const korvid_keyset &) = delete;
    ~korvid_keyset();

    const korvid_key *begin() const { return keys_; }
    const korvid_key *end() const { return keys_ + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The line that covers addr with the longest prefix, or null. An IPv4 line covers only
    // IPv4(-mapped) addresses and an IPv6 line only IPv6 ones, as the kernel matches keys.
    const korvid_key *lookup(const struct in6_addr &addr) const;
    // Clears every key, keeping the prefixes (the server's accept check needs no more).
    void forget_keys();
    // Clears and frees everything.
    void clear();

    // For the parser: room for n lines (dropping what was held), then one more line.
    bool reserve(size_t n);
    korvid_key *add(); // null when the room is taken
    void drop_last();  // the last line added goes back, cleared

  private:
    korvid_key *keys_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// Reads and checks the key file at path. Returns its problems, each "PATH: message" or
// "PATH:LINE: message"; none when the file is good. keys, when not null, receives the lines
// (also when some are bad: only the good ones). Writes and logs nothing.
[[nodiscard]] std::vector<std::string> korvid_keyfile_read(const char *path, korvid_keyset *keys);
// The lines of text (size bytes, any content), named path in the messages, as above.
[[nodiscard]] std::vector<std::string> korvid_keyfile_parse(const char *path, const char *text,
                                                            size_t size, korvid_keyset *keys);
// The check of a configuration, without installing anything: korvid_keyfile_read, and, when
// cover is a numeric address (a client's cp_address), a problem when no line covers it.
[[nodiscard]] std::vector<std::string> korvid_keyfile_check(const char *path, const char *cover);

// Installs key on fd, a TCP socket of family AF_INET6: for the key's whole prefix (server),
// or, with peer not null, for that one address (client). IPv4 keys go in the mapped form the
// kernel wants on an IPv6 socket. 0, or -1 with errno set. The copy handed to the kernel is
// cleared before the call returns.
[[nodiscard]] int korvid_keyfile_install(int fd, const korvid_key &key,
                                         const struct in6_addr *peer);
