#pragma once
// The slots of the neighbour and hook tables that this program's wiring leaves empty, each
// named "<table>.<slot>" ("library.mark_catalog_live"): the areas that
// still have to fill them.

#include <string>
#include <vector>

namespace corvane::app {

// The empty slots of every table as installed now; the library's hooks as installed, before
// their defaults.
std::vector<std::string> empty_neighbour_slots();
// "[Setup] empty neighbour slots: a, b, c" ("none" when every slot is filled).
void log_empty_neighbour_slots();

}  // namespace corvane::app
