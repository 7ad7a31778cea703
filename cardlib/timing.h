// Counter-based timing services (being written).
#pragma once
