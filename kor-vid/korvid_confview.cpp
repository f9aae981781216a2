/*
 * Turns the daemon's global settings and per-interface records into one JSON object and, from that
 * object, into two text tables. korvid_confview_json reads the globals and walks
 * korvid_interface_conf_list in list order. korvid_confview_text formats only what that JSON
 * holds, so both outputs show the same facts. command_show_config writes one of the two to the
 * console socket. Each setting carries the place conf_source recorded for its keyword, or
 * "default".
 */
#include "korvid_confview.h"

#include <cstring>

#include "korvid_conf.h"
#include "korvid_linkattr.h"
#include "korvid_view.h"
#include "libconsole.h"
#include "syslogargs.h"

using nlohmann::json;

namespace
{

const char *source_of(const char *keyword)
{
    // A null source and an empty one both mean that no keyword or option wrote the setting, so
    // both read as "default".
    const char *s = conf_source(keyword);
    return s != nullptr && *s != '\0' ? s : "default";
}

json mode_value()
{
    // Only 1 and 2 have names; any other value, including the unset 0, becomes null and so prints
    // as "-" in the table.
    switch (korvid_mode) {
    case 1:
        return "server";
    case 2:
        return "client";
    default:
        return nullptr;
    }
}

json string_or_null(const char *s)
{
    return s != nullptr ? json(s) : json(nullptr);
}

std::string hex4(unsigned v)
{
    char text[8];
    // The mask keeps four hex digits: 0x1 gives "0x0001". The result is at most seven characters
    // plus the terminator, which fits the eight-byte buffer.
    snprintf(text, sizeof(text), "0x%04x", v & 0xffffu);
    return text;
}

json interface_entry(const korvid_interface_conf *c)
{
    json bits = json::array();
    const struct {
        bool set;
        const char *name;
    } table[] = {
        {c->ignore != 0, "ignore"},     {c->infrastructure != 0, "infrastructure"},
        {c->fpib != 0, "fpib"},         {c->fp_xmit != 0, "fp_xmit"},
        {c->local_cp != 0, "local_cp"}, {c->coloc != 0, "coloc"},
    };
    // Names are pushed in table order, so a record with fpib and ignore set lists "ignore fpib".
    for (const auto &b : table) {
        if (b.set)
            bits.push_back(b.name);
    }
    // static_flags_names names only the bits under the mask, while the two hex fields show the raw
    // values.
    return {
        {"name", c->ifname},
        {"bits", bits},
        {"static_flags", hex4(c->static_flags)},
        {"static_flags_mask", hex4(c->static_flags_mask)},
        {"static_flags_names", korvid_view_flag_names(c->static_flags & c->static_flags_mask)},
        {"secondary", string_or_null(c->secondary)},
    };
}

std::string value_text(const json &v)
{
    // Null and an empty array print as "-", and booleans as yes/no. Array elements are formatted
    // recursively and joined by single spaces. Numbers fall through to dump, so 600 prints as 600.
    if (v.is_null())
        return "-";
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "yes" : "no";
    if (v.is_array()) {
        std::string out;
        for (const auto &e : v) {
            if (!out.empty())
                out += ' ';
            out += value_text(e);
        }
        return out.empty() ? "-" : out;
    }
    return v.dump();
}

void append_row(std::string *out, const char *fmt, const std::string &a, const std::string &b,
                const std::string &c)
{
    char line[512];
    // Rows longer than 511 characters are cut by snprintf. The widths in fmt are minimums, so a
    // longer value pushes the later columns right instead of being cut.
    snprintf(line, sizeof(line), fmt, a.c_str(), b.c_str(), c.c_str());
    *out += line;
}

} // namespace

json korvid_confview_json(void)
{
    json settings = json::array();
    auto add = [&settings](const char *name, json value, const char *keyword) {
        settings.push_back({{"name", name}, {"value", value}, {"source", source_of(keyword)}});
    };
    // Rows appear in the order of these calls, and the text table keeps that order.
    add("mode", mode_value(), "mode");
    // blade_id and cp_port show null rather than 0 when unset: blade_id when its conf_valid bit is
    // clear, cp_port when the port is 0.
    add("blade_id", (conf_valid & CONF_VALID_BLADE_ID) ? json(korvid_blade_id) : json(nullptr),
        "blade_id");
    add("cp_address", string_or_null(korvid_cp_address), "cp_address");
    add("cp_port", korvid_cp_port != 0 ? json(korvid_cp_port) : json(nullptr), "cp_port");
    add("peer_allow", conf_peer_allow_texts(), "peer_allow");
    add("local_grace_time", korvid_local_grace_time, "local_grace_time");
    add("multiblade_grace_time", korvid_multiblade_grace_time, "multiblade_grace_time");
    add("peer_max_ports", korvid_peer_max_ports, "peer_max_ports");
    add("max_ports", korvid_max_ports, "max_ports");
    add("peer_key_file", string_or_null(korvid_peer_key_file), "peer_key_file");
    add("console_idle_timeout", korvid_console_idle_timeout, "console_idle_timeout");
    add("kernel_numbering", korvid_linkattr_name(korvid_linkattr_keyword()), "kernel_numbering");
    add("use_secondary_interfaces", korvid_use_secondary_interfaces != 0,
        "use_secondary_interfaces");
    add("pidfile", string_or_null(korvid_pidfile), "pidfile");
    add("force", korvid_force != 0, "force");
    add("foreground", korvid_foreground != 0, "foreground");
    add("console", korvid_console != 0, "console");
    add("verbose", korvid_verbose != 0, "verbose");
    add("ifd_loglevel", syslog_level2name(ifd_loglevel), "ifd_loglevel");

    json interfaces = json::array();
    const korvid_interface_conf *c;
    SLIST_FOREACH(c, &korvid_interface_conf_list, next)
    {
        interfaces.push_back(interface_entry(c));
    }
    return {{"settings", settings}, {"interfaces", interfaces}};
}

std::string korvid_confview_text(void)
{
    json view = korvid_confview_json();
    std::string out;
    append_row(&out, "%-26s %-24s %s\n", "Setting", "Value", "Source");
    for (const auto &s : view["settings"])
        append_row(&out, "%-26s %-24s %s\n", s["name"].get<std::string>(), value_text(s["value"]),
                   s["source"].get<std::string>());
    out += "\n";
    // With no records, the second table, header included, is replaced by this one line.
    if (view["interfaces"].empty()) {
        out += "No per-interface entries.\n";
        return out;
    }
    append_row(&out, "%-16s %-30s %s\n", "Interface", "Bits", "Static flags / secondary");
    for (const auto &i : view["interfaces"]) {
        std::string flags = value_text(i["static_flags_names"]);
        if (!i["secondary"].is_null())
            flags += " / " + i["secondary"].get<std::string>();
        append_row(&out, "%-16s %-30s %s\n", i["name"].get<std::string>(), value_text(i["bits"]),
                   flags);
    }
    return out;
}

void command_show_config(int s, char *args, void *)
{
    bool as_json;
    // When korvid_view_json_or_table returns false, nothing more is written here.
    if (!korvid_view_json_or_table(s, args, &as_json))
        return;
    if (as_json) {
        // dump(-1) prints everything on one line. The replace handler substitutes invalid UTF-8 in
        // names or paths instead of throwing.
        command_printf(s, "%s\n",
                       korvid_confview_json()
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                           .c_str());
        return;
    }
    std::string text = korvid_confview_text();
    command_printf(s, "%s", text.c_str());
}
