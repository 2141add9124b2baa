#include "common/json_instances.hpp"

CORVANE_JSON_ALL_INSTANCES()
