// The type registry in one include: type descriptions, reflected enums,
// reflected records with their registration, accessors and visit.
#pragma once

#include "reflection/enum.h"       // IWYU pragma: export
#include "reflection/struct.h"     // IWYU pragma: export
#include "reflection/type_info.h"  // IWYU pragma: export
#include "reflection/visit.h"      // IWYU pragma: export
