// korvid_view: the console answers that show the state of the synchronisation: the peers,
// one port, the summary, the port lists as JSON and the metrics text. Each builds its facts
// once from korvid_stats and the daemon's lists, then renders them as a table for people or
// as one line of JSON for scripts. Read only: nothing here changes the daemon.
#pragma once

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
