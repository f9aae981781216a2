// korvid_view: the console answers that show the state of the synchronisation: the peers,
// one port, the summary, the port lists as JSON and the metrics text. Each builds its facts
// once from korvid_stats and the daemon's lists, then renders them as a table for people or
// as one line of JSON for scripts. Read only: nothing here changes the daemon.
#pragma once

#include <string>
#include <vector>

// Console handlers. args: "json" for the JSON form, nothing for the table; anything else is
// answered with an Error: line.
void command_show_peers(int s, char *args, void *evt);   // show daemon peers [json]
void command_show_port(int s, char *args, void *evt);    // show daemon port NAME [json]
void command_show_summary(int s, char *args, void *evt); // show daemon summary [json]
void command_show_metrics(int s, char *args, void *evt); // show daemon metrics
// The port console's show peers: the table, whatever follows.
void command_show_peers_table(int s, char *args, void *evt);

// The two lists of show daemon ports as one JSON line.
void korvid_view_ports_json(int s);
// True when args (the rest of a show command line) is the word json alone.
bool korvid_view_wants_json(const char *args);
// The form a show command asks for: true with *as_json set when args is nothing or "json";
// otherwise answers the Error: line and returns false.
bool korvid_view_json_or_table(int s, const char *args, bool *as_json);
// The service manager's status line: "3 peers, 192 ports, 0 in grace".
std::string korvid_view_status_line(void);
// Names of the interface flag bits set ("UP", "BROADCAST", ...).
std::vector<std::string> korvid_view_flag_names(unsigned flags);
