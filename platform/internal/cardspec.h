// The parser of one --card SPEC (cardspec.cpp).
#pragma once

#include "platform/internal/args.h"

// One --card SPEC: MODEL[@BASE][,KEY=VALUE]..., added to the configuration.
bool parse_card_spec(ArgParser& p, const char* spec);
