/*
 * Holds the single process-wide test hook; without one, FaultPoint fails no step.
 */
#include "patch/FaultPoint.h"

#include "patch/Apply.h"

namespace patch {
namespace {

FaultHook g_faultHook = nullptr;

}  // namespace

bool FaultPoint(const char* step) { return g_faultHook && g_faultHook(step); }

void SetFaultHook(FaultHook hook) { g_faultHook = hook; }

}  // namespace patch
