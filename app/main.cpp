#include "app_entry.hpp"

int main() { return corvane::app::run(); }
