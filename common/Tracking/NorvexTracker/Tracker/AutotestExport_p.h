#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "NorvexTrackerExport.h"

// Marks a member that only the test suites call. The suites link the layers' objects
// directly, so such a member needs no symbol in the shared library, and it gets none even
// inside an exported class: a host cannot reach it.
#define NORVEX_AUTOTEST_EXPORT NORVEXTRACKER_NO_EXPORT
