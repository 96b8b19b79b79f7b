#pragma once

// A test fixture holding one chart of the process's world, created through the exports as the host
// creates it and disposed after the test.

#include "brandor/src/lib.hpp"
#include "brandor/src/live_scenes.hpp"
#include "brandor/src/scene.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vlx_brandor::testing {

class ChartTest : public ::testing::Test {
protected:
    // A chart whose world (when it builds one) falls with `gravity_y`, m/s² along y.
    explicit ChartTest(double gravity_y) : gravity_y_(gravity_y) {}

    void SetUp() override {
        handle = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), nullptr, 0.0, gravity_y_, 0.0, 0.0);
        ASSERT_EQ(thrown(), "");
        scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
        ASSERT_NE(scene, nullptr);
    }

    void TearDown() override {
        scene.reset();
        Java_velatrix_brandor_Brandor3D_dispose(jni.env(), nullptr, handle);
        EXPECT_TRUE(jni.violations.empty());
    }

    // The message of the exception the last call threw, "" when it threw none.
    std::string thrown() {
        std::string message = jni.take_thrown_message().value_or("");
        jni.pending = false;
        return message;
    }

    FakeJni jni;
    jlong handle = 0;
    std::shared_ptr<PhysicsScene> scene;

private:
    double gravity_y_;
};

}  // namespace vlx_brandor::testing
