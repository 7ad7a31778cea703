// The command line's parts shared by options.cpp (the table of options, the parse loop
// and the usage) and cardspec.cpp (the --card SPEC parser).
#pragma once

#include <cstddef>

#include "platform/sim.h"

// What a parse has found so far, and where its one-line message goes.
struct ArgParser {
  SimConfig* config;
  char* message;
  std::size_t size;
  bool no_card;  // --card none was given
};

// Writes the message; always false, so that a parser can `return fail(...)`.
bool arg_fail(ArgParser& p, const char* format, const char* a = "", const char* b = "",
              const char* c = "");

// One --card SPEC: MODEL[@BASE][,KEY=VALUE]..., added to the configuration.
bool parse_card_spec(ArgParser& p, const char* spec);
