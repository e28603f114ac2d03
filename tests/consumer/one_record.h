// SPDX-License-Identifier: MIT
// One record through the installed filter core, in memory.
#ifndef REFRAME_CONSUMER_ONE_RECORD_H_
#define REFRAME_CONSUMER_ONE_RECORD_H_

// Runs one record through reframe::Reframer and returns whether the status,
// the record count and every output byte are as expected.
bool OneRecordReframed();

#endif  // REFRAME_CONSUMER_ONE_RECORD_H_
