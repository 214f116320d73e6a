// What every benchmark program of the project shares: the processor's
// CPUID readings in the context lines at the top (a claim about the machine
// is shown, not assumed), and the run itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bch/x86/cpu_features.h"

// Adds the "cpuid" context line, then name: text.
inline void add_cpu_context(const char *name, const char *text)
{
    bch_cpuid_readings r;
    if (bch_cpuid_read(&r) != 0) {
        benchmark::AddCustomContext("cpuid", "none (not x86-64)");
    } else {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s family %u model %u; leaf1 ecx %08x edx %08x; leaf7 ebx %08x ecx %08x "
                      "edx %08x; xcr0 %llx",
                      r.vendor, r.family, r.model, r.leaf1_ecx, r.leaf1_edx, r.leaf7_ebx,
                      r.leaf7_ecx, r.leaf7_edx, static_cast<unsigned long long>(r.xcr0));
        benchmark::AddCustomContext("cpuid", line);
    }
    benchmark::AddCustomContext(name, text);
}

// Runs the benchmarks named on the command line (all by default).
inline int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
