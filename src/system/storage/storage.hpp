#pragma once
// The data directory's storage: bootstrap and the model registry in models.db.
#include "system/storage/bootstrap.hpp"
#include "system/storage/models.hpp"
