#pragma once
// The data library: training tables, binning, canaries, random numbers,
// parallel helpers and error texts.
#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
