#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/timed_ring.h"
#include "ipc/ipc_server.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

// The real processor, detector and server that frames are processed with,
// rings of their own, and a test client on the socket.
class LoopRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void connect_client();
    // Sends a start and returns once the handler has recorded it, so the
    // next frame processed applies it.
    void arm_capture();

    // 1 s of silence for the pre-roll, a phrase, and 2 s of silence (enough
    // for the 800 ms end rule), in whole frames.
    static Samples speech_clip();

    TempDir tmp;
    std::string path;
    APMProcessor apm;
    VadDetector vad{VadDetector::Config{}};
    std::unique_ptr<IPCServer> server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<TimedRing> raw = std::make_unique<TimedRing>();
    std::unique_ptr<TimedRing> ref = std::make_unique<TimedRing>();
};
