// Session crypto throughput: every file chunk is sealed and opened through SessionCrypto, so
// sealing 8 KiB chunks should stay close to what the library itself does
// (`openssl speed -evp aes-256-gcm`). Prints MB/s and ns per operation, and the ratio.

#include "p2p/CryptoPlatform.h"
#include "p2p/SessionCrypto.h"

#include <QProcess>
#include <QRegularExpression>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Pair
{
    SessionCrypto a, b;
    Pair()
    {
        a.derive(b.publicKeyX509(), QStringLiteral("bench"));
        b.derive(a.publicKeyX509(), QStringLiteral("bench"));
    }
};

Pair& pair()
{
    static Pair p;
    return p;
}

void BM_SessionSeal(benchmark::State& state)
{
    const QByteArray plain(int(state.range(0)), 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(pair().a.seal(plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SessionOpen(benchmark::State& state)
{
    const QByteArray sealed = pair().a.seal(QByteArray(int(state.range(0)), 'p'));
    for (auto _ : state)
        benchmark::DoNotOptimize(pair().b.open(sealed));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The stateless function (key schedule built per call), for comparison.
void BM_PlatformSeal(benchmark::State& state)
{
    const QByteArray key(32, 'k');
    const QByteArray plain(int(state.range(0)), 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPlatform::aesGcmSeal(key, plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KeyPairAndDerive(benchmark::State& state)
{
    SessionCrypto peer;
    const QByteArray peerKey = peer.publicKeyX509();
    for (auto _ : state) {
        SessionCrypto c;
        c.derive(peerKey, QStringLiteral("bench"));
        benchmark::DoNotOptimize(c.isReady());
    }
}

// What `openssl speed -evp aes-256-gcm` measures: EVP_EncryptUpdate over a buffer, one key,
// no nonce, tag or allocation per block.
void BM_RawEvpUpdate(benchmark::State& state)
{
    const int n = int(state.range(0));
    unsigned char key[32] = {1}, iv[12] = {2};
    std::string in(n, 'p'), out(n + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_SessionSeal)->Arg(1024)->Arg(8192);
BENCHMARK(BM_SessionOpen)->Arg(1024)->Arg(8192);
BENCHMARK(BM_PlatformSeal)->Arg(1024)->Arg(8192);
BENCHMARK(BM_KeyPairAndDerive);
BENCHMARK(BM_RawEvpUpdate)->Arg(8192);

// Keeps each run's figures for the summary while printing the usual table.
class Collector : public benchmark::ConsoleReporter
{
public:
    struct Figures
    {
        double mbPerSec = 0;
        double nsPerOp = 0;
    };
    std::map<std::string, Figures> runs;

    void ReportRuns(const std::vector<Run>& reports) override
    {
        // With --benchmark_repetitions the median stands for the run.
        for (const Run& r : reports) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median))
                continue;
            if (!median && r.repetitions > 1)
                continue;
            Figures f;
            f.nsPerOp = r.GetAdjustedRealTime(); // time unit is ns
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                f.mbPerSec = it->second.value / 1e6;
            runs[r.run_name.str()] = f;
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

// 8 KiB AES-256-GCM throughput of the openssl tool in MB/s, or 0 when it is not available.
double opensslSpeed8k()
{
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("speed"), QStringLiteral("-evp"), QStringLiteral("aes-256-gcm"),
             QStringLiteral("-bytes"), QStringLiteral("8192"), QStringLiteral("-seconds"),
             QStringLiteral("2")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return 0;
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QRegularExpression row(QStringLiteral("(?mi)^aes-256-gcm\\s+([0-9.]+)k\\s*$"));
    const auto m = row.match(out);
    return m.hasMatch() ? m.captured(1).toDouble() * 1000.0 / 1e6 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\nsummary (MB = 10^6 bytes)\n");
    for (const auto& [name, f] : collector.runs)
        std::printf("  %-28s %10.1f MB/s %12.1f ns/op\n", name.c_str(), f.mbPerSec, f.nsPerOp);

    const auto seal = collector.runs.find("BM_SessionSeal/8192");
    const auto raw = collector.runs.find("BM_RawEvpUpdate/8192");
    const double tool = opensslSpeed8k();
    if (seal != collector.runs.end()) {
        if (tool > 0)
            std::printf(
                "openssl speed -evp aes-256-gcm, 8192 bytes: %.1f MB/s; session seal 8 KiB: %.1f MB/s = "
                "%.0f%% (target >= 60%%)\n",
                tool, seal->second.mbPerSec, 100.0 * seal->second.mbPerSec / tool);
        else
            std::printf("openssl speed not available\n");
        if (raw != collector.runs.end() && raw->second.mbPerSec > 0)
            std::printf("in-process raw EVP update, 8192 bytes: %.1f MB/s; session seal 8 KiB = %.0f%%\n",
                        raw->second.mbPerSec, 100.0 * seal->second.mbPerSec / raw->second.mbPerSec);
    }
    return 0;
}
