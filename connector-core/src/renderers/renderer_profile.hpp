#pragma once
// The record's device profile, for the renderer roads; the matching itself is the model's.

#include "model/renderer_profile.hpp"
