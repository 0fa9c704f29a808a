// Moved below the controller codecs (proto/device); kept so that older includes still build.
#pragma once
#include "proto/device/identity.hpp"
