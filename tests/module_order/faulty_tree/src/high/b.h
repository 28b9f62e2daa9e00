#pragma once
#include "low/a.h"
#include "stray/c.h"
#include <vector>
#include "not_here.h"
