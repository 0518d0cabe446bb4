#pragma once

#include "engine/MpFlow8.h"
#include "engine/MpRandom.h"
#include "engine/MpSimple.h"
#include "engine/ThreadFlag.h"
#include "engine/UcrMpThread.h"

namespace qmv {

// The worker's flows over its channel: the phases of Normal mode and the
// steps of Simple and Random mode.
struct CUcrMpThread::Impl {
    Impl(CUcrMpThread& worker, ZuLibTable* lib, CThreadFlag* flag)
        : ctx(worker, worker.m_config),
          flow(ctx),
          simple(ctx, flow.Mem(), flow.SmartCards()),
          random(ctx, flow.Checks()) {
        ctx.ch.m_pLib = lib;
        ctx.ch.isStopRequested = [flag] { return flag != nullptr && flag->IsStopRequested(); };
    }

    MpFlowContext ctx;
    CMpFlow8 flow;
    CMpSimple simple;
    CMpRandom random;
};

}  // namespace qmv
