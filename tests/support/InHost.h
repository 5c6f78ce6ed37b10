// The calling thread in a host's network namespace (NetnsHosts) while it lives: a server it
// starts is on that host's loopback, and its connections go there. Back in the test's own
// namespace at the end (checked).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/InNetns.h"

class InHost {
public:
    explicit InHost(const std::string& ns) : m_in(ns) {}
    ~InHost() { EXPECT_TRUE(m_in.Back()) << "back in the test's own network namespace"; }
    InHost(const InHost&) = delete;
    InHost& operator=(const InHost&) = delete;
    bool Ok() const { return m_in.Ok(); }

private:
    InNetns m_in;
};
