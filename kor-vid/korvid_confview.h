// korvid_confview: the effective configuration as an operator reads it (show daemon config,
// korvid -n -v): every global setting with its value and its source, every per-interface
// entry. It only reads the settings of korvid_conf; no secret is ever part of it.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

// {"settings":[{"name","value","source"}...],"interfaces":[{...}...]}; source is "default",
// "option -X", "FILE:LINE" or "console".
nlohmann::json korvid_confview_json(void);
// The same facts as two tables.
std::string korvid_confview_text(void);

// Daemon console: show daemon config [json].
void command_show_config(int s, char *args, void *evt);
