/*
 * Reads a key file of "ADDRESS[/PREFIXLEN] KEY" lines into a fixed-size korvid_keyset, finds the
 * longest matching prefix for a peer, and sets the key on a TCP socket through the TCP-MD5 socket
 * options. korvid_keyfile_read checks the file's type, owner, mode and size, reads it into one
 * buffer and passes the bytes to korvid_keyfile_parse. The parser counts candidate lines first, so
 * reserve sizes the set once and add never runs out. Problems come back as strings, and a bad line
 * does not stop the parse of later lines.
 */
#include "korvid_keyfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Ties the key size to the kernel's limit, so the memcpy into tcpm_key in korvid_keyfile_install
// always fits.
static_assert(KORVID_KEY_MAX == TCP_MD5SIG_MAXKEYLEN);

// ---- the key set ---------------------------------------------------------------------------

korvid_keyset::~korvid_keyset()
{
    // Clearing wipes the secrets before the memory is freed.
    clear();
}

void korvid_keyset::clear()
{
    // The wipe covers every slot that reserve took, not only the used ones.
    if (keys_ != nullptr) {
        explicit_bzero(keys_, capacity_ * sizeof(*keys_));
        free(keys_);
    }
    keys_ = nullptr;
    count_ = capacity_ = 0;
}

bool korvid_keyset::reserve(size_t n)
{
    // Earlier contents are wiped first. calloc gives zeroed slots, and capacity stays fixed until
    // the next reserve, so add returns null past n. A request for zero slots leaves the set empty
    // and still succeeds.
    clear();
    if (n == 0)
        return true;
    keys_ = static_cast<korvid_key *>(calloc(n, sizeof(*keys_)));
    if (keys_ == nullptr)
        return false;
    capacity_ = n;
    return true;
}

void korvid_keyset::drop_last()
{
    // On an empty set nothing happens; otherwise the last slot is zeroed and becomes the next one
    // add hands out.
    if (count_ > 0)
        explicit_bzero(&keys_[--count_], sizeof(*keys_));
}

korvid_key *korvid_keyset::add()
{
    if (count_ == capacity_)
        return nullptr;
    return &keys_[count_++];
}

// Only secrets and sizes are wiped: prefixes and count stay, so lookup still returns entries, now
// with key_size 0.
void korvid_keyset::forget_keys()
{
    for (size_t i = 0; i < count_; i++) {
        explicit_bzero(keys_[i].key_secret, sizeof(keys_[i].key_secret));
        keys_[i].key_size = 0;
    }
}

const korvid_key *korvid_keyset::lookup(const struct in6_addr &addr) const
{
    const bool v4 = IN6_IS_ADDR_V4MAPPED(&addr);
    const korvid_key *best = nullptr;
    for (const korvid_key &k : *this) {
        if (korvid_prefix_is_v4(k.key_prefix) != v4 || !korvid_prefix_match(k.key_prefix, addr))
            continue;
        if (best == nullptr || k.key_prefix.prefix_len > best->key_prefix.prefix_len)
            best = &k;
    }
    return best;
}

// ---- parsing -------------------------------------------------------------------------------

namespace
{

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string problem(const char *path, const char *message)
{
    return std::string(path) + ": " + message;
}

std::string line_problem(const char *path, unsigned line, const char *message)
{
    return std::string(path) + ":" + std::to_string(line) + ": " + message;
}

// The words of one line: at most the address and the key, and whether more follow. A "#" at
// the start of a word starts a comment; inside a key it is part of it.
struct line_words {
    const char *word[2];
    size_t size[2];
    int count;
    bool more;
};

line_words split_line(const char *p, const char *end)
{
    line_words w{};
    for (;;) {
        // Blanks exclude the newline, because callers pass one line at a time. A NUL byte is not a
        // blank, so it stays inside a word.
        while (p < end && is_blank(*p))
            p++;
        if (p == end || *p == '#')
            return w;
        if (w.count == 2) {
            w.more = true;
            return w;
        }
        const char *start = p;
        while (p < end && !is_blank(*p))
            p++;
        w.word[w.count] = start;
        w.size[w.count] = static_cast<size_t>(p - start);
        w.count++;
    }
}

bool parse_address(const char *word, size_t size, korvid_prefix *out)
{
    char text[INET6_ADDRSTRLEN + 8];
    // Words from the file are not terminated and may hold NUL bytes. Overlong words and embedded
    // NULs are refused before the copy, so korvid_prefix_parse sees exactly the word.
    if (size >= sizeof(text) || memchr(word, '\0', size) != nullptr)
        return false;
    memcpy(text, word, size);
    text[size] = '\0';
    return korvid_prefix_parse(text, out);
}

bool printable(const char *key, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        const auto c = static_cast<unsigned char>(key[i]);
        // Only bytes from 0x21 to 0x7e pass: no control bytes, no spaces and no non-ASCII.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// One line with words: its problem, or nullptr with *key filled in.
const char *parse_line(const line_words &w, korvid_key *key)
{
    // The secret is copied only after every check passes. A line refused later may already have
    // its prefix written; drop_last clears it.
    if (w.count < 2)
        return "expecting ADDRESS[/PREFIXLEN] KEY: no key after the address";
    if (w.more)
        return "expecting ADDRESS[/PREFIXLEN] KEY: more words than an address and a key";
    if (!parse_address(w.word[0], w.size[0], &key->key_prefix))
        return "invalid address (expecting a numeric IPv4 or IPv6 address, optionally "
               "followed by /PREFIXLEN)";
    if (w.size[1] > KORVID_KEY_MAX)
        return "key longer than 80 characters";
    if (!printable(w.word[1], w.size[1]))
        return "key holds a character that is not printable ASCII";
    memcpy(key->key_secret, w.word[1], w.size[1]);
    key->key_size = w.size[1];
    return nullptr;
}

const korvid_key *same_prefix(const korvid_keyset &keys, const korvid_key &k)
{
    // Called right after k was added, so every other entry comes from an earlier line, and the
    // first match in file order is the one reported. The same address with a different length is
    // not a duplicate.
    for (const korvid_key &o : keys) {
        if (&o != &k && o.key_prefix.prefix_len == k.key_prefix.prefix_len &&
            memcmp(&o.key_prefix.prefix_addr, &k.key_prefix.prefix_addr,
                   sizeof(k.key_prefix.prefix_addr)) == 0)
            return &o;
    }
    return nullptr;
}

// Lines that may hold a key: those with a word that does not start a comment.
size_t candidate_lines(const char *text, size_t size)
{
    size_t n = 0;
    const char *end = text + size;
    for (const char *p = text; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *eol = nl != nullptr ? nl : end;
        // This count must match the parse loop's test for a line with words, because it becomes
        // the set's capacity.
        if (split_line(p, eol).count > 0)
            n++;
        p = eol + 1;
    }
    return n;
}

} // namespace

std::vector<std::string> korvid_keyfile_parse(const char *path, const char *text, size_t size,
                                              korvid_keyset *keys)
{
    std::vector<std::string> problems;
    korvid_keyset scratch;
    // When keys is null, the file is parsed into a local set only to collect problems.
    korvid_keyset &out = keys != nullptr ? *keys : scratch;
    if (!out.reserve(candidate_lines(text, size))) {
        problems.push_back(problem(path, "not enough memory"));
        return problems;
    }

    unsigned line = 0;
    bool any = false;
    const char *end = text + size;
    for (const char *p = text; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *eol = nl != nullptr ? nl : end;
        line++;
        const line_words w = split_line(p, eol);
        p = eol + 1;
        if (w.count == 0)
            continue;
        any = true;
        // Each line with words takes a slot; the capacity from candidate_lines guarantees there is
        // one.
        korvid_key *k = out.add();
        const char *bad = parse_line(w, k);
        if (bad == nullptr) {
            k->key_line = line;
            if (const korvid_key *first = same_prefix(out, *k)) {
                const std::string msg =
                    "the same address and prefix as line " + std::to_string(first->key_line);
                problems.push_back(line_problem(path, line, msg.c_str()));
                // An empty but non-null bad marks the duplicate as refused without adding a second
                // message.
                bad = "";
            }
        } else {
            problems.push_back(line_problem(path, line, bad));
        }
        if (bad != nullptr) {
            // The line is not kept: its slot goes back, cleared.
            out.drop_last();
        }
    }
    // any is set by refused lines too, so this message appears only for a file with no
    // word-bearing line, such as an empty or comments-only one.
    if (!any)
        problems.push_back(problem(path, "no key (expecting lines ADDRESS[/PREFIXLEN] KEY)"));
    return problems;
}

std::vector<std::string> korvid_keyfile_read(const char *path, korvid_keyset *keys)
{
    std::vector<std::string> problems;
    // The set is cleared first, so every early return leaves it empty.
    if (keys != nullptr)
        keys->clear();

    // O_NOFOLLOW: a symbolic link could lead anywhere. O_NONBLOCK: a FIFO must not hang the
    // open; it is refused below like any file that is not a regular one.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        struct stat lst;
        // O_NOFOLLOW fails with ELOOP on a final symbolic link. lstat confirms that case so it
        // gets its own message; any other ELOOP reports the errno text.
        if (err == ELOOP && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode))
            problems.push_back(problem(path, "is a symbolic link (expecting a regular file)"));
        else
            problems.push_back(
                problem(path, (std::string("cannot open: ") + strerror(err)).c_str()));
        return problems;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        problems.push_back(problem(path, (std::string("cannot stat: ") + strerror(errno)).c_str()));
        close(fd);
        return problems;
    }
    if (!S_ISREG(st.st_mode)) {
        problems.push_back(problem(path, S_ISDIR(st.st_mode)
                                             ? "is a directory (expecting a regular file)"
                                             : "is not a regular file"));
        close(fd);
        return problems;
    }
    // Owner and mode problems are reported but are not fatal: the file is still read and may be
    // parsed.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        const std::string msg = "owned by uid " + std::to_string(st.st_uid) +
                                ", expecting root or the daemon's own user";
        problems.push_back(problem(path, msg.c_str()));
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        char msg[96];
        snprintf(msg, sizeof(msg),
                 "mode %04o lets group or others read or write it (expecting 0600)",
                 static_cast<unsigned>(st.st_mode & 07777));
        problems.push_back(problem(path, msg));
    }
    if (st.st_size > static_cast<off_t>(KORVID_KEYFILE_MAX)) {
        problems.push_back(problem(path, "larger than 65536 bytes"));
        close(fd);
        return problems;
    }

    // One buffer, taken at the file's size and cleared after the parse. A file that grows
    // meanwhile is read up to that size.
    const size_t room = static_cast<size_t>(st.st_size);
    char *text = static_cast<char *>(malloc(room + 1));
    if (text == nullptr) {
        problems.push_back(problem(path, "not enough memory"));
        close(fd);
        return problems;
    }
    size_t size = 0;
    // The loop stops at end of file if the file shrank, or after room bytes if it grew. EINTR
    // retries the read.
    while (size < room) {
        ssize_t n = read(fd, text + size, room - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problems.push_back(
                problem(path, (std::string("cannot read: ") + strerror(errno)).c_str()));
            break;
        }
        if (n == 0)
            break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    // The parse runs when the whole file was read, or after a short read with no earlier problem.
    // A read error adds a problem and leaves size below room, so that case skips the parse.
    if (problems.empty() || size == room) {
        std::vector<std::string> lines = korvid_keyfile_parse(path, text, size, keys);
        problems.insert(problems.end(), lines.begin(), lines.end());
    }
    // The wipe covers the whole buffer, including any bytes past size.
    explicit_bzero(text, room + 1);
    free(text);
    return problems;
}

std::vector<std::string> korvid_keyfile_check(const char *path, const char *cover)
{
    korvid_keyset keys;
    std::vector<std::string> problems = korvid_keyfile_read(path, &keys);
    korvid_prefix addr;
    // The coverage check runs only when cover parses and at least one key was kept. An unparseable
    // cover adds no problem.
    if (cover != nullptr && korvid_prefix_parse(cover, &addr) &&
        keys.lookup(addr.prefix_addr) == nullptr && !keys.empty()) {
        const std::string msg = std::string("no line covers cp_address ") + cover;
        problems.push_back(problem(path, msg.c_str()));
    }
    return problems;
}

// ---- install -------------------------------------------------------------------------------

int korvid_keyfile_install(int fd, const korvid_key &key, const struct in6_addr *peer)
{
    struct tcp_md5sig sig;
    memset(&sig, 0, sizeof(sig));
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&sig.tcpm_addr);
    sin6->sin6_family = AF_INET6;
    int option = TCP_MD5SIG;
    if (peer != nullptr) {
        sin6->sin6_addr = *peer;
    } else {
        // On an IPv6 socket the kernel takes an IPv4 prefix in mapped form, with its IPv4
        // length (an AF_INET address there is EINVAL).
        sin6->sin6_addr = key.key_prefix.prefix_addr;
        const bool v4 = korvid_prefix_is_v4(key.key_prefix);
        sig.tcpm_flags = TCP_MD5SIG_FLAG_PREFIX;
        sig.tcpm_prefixlen =
            static_cast<uint8_t>(v4 ? key.key_prefix.prefix_len - 96 : key.key_prefix.prefix_len);
        option = TCP_MD5SIG_EXT;
    }
    sig.tcpm_keylen = static_cast<uint16_t>(key.key_size);
    memcpy(sig.tcpm_key, key.key_secret, key.key_size);
    int ret = setsockopt(fd, IPPROTO_TCP, option, &sig, sizeof(sig));
    // errno is saved around the wipe, so the caller sees the error from setsockopt.
    const int err = errno;
    explicit_bzero(&sig, sizeof(sig));
    errno = err;
    return ret < 0 ? -1 : 0;
}
