// Everything the parsers of the command line share, in one include: the words and
// messages (args.h) and the --card SPEC parser (cardspec.h). The parsers themselves
// include what each uses, so that neither reaches the other's file.
#pragma once

#include "platform/internal/args.h"
#include "platform/internal/cardspec.h"
