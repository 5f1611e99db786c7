#include "WorkerRig.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using Result = FileTransferWorker::ChunkResult;

namespace {

// How much the next writes may store before the disk "fills up", and whether closing
// reports an error. Set by the test thread before the chunks are queued.
struct DiskPlan
{
    std::atomic<qint64> writeBudget{-1}; // -1: unlimited
    std::atomic<bool> closeFails{false};
};

class PlannedFile : public DownloadFile
{
public:
    explicit PlannedFile(std::shared_ptr<DiskPlan> plan) : plan(std::move(plan)) {}

    qint64 write(const char* data, qint64 len) override
    {
        const qint64 budget = plan->writeBudget;
        if (budget < 0)
            return DownloadFile::write(data, len);
        if (budget == 0)
            return -1;
        const qint64 n = DownloadFile::write(data, std::min(len, budget));
        if (n > 0)
            plan->writeBudget -= n;
        return n;
    }
    bool close() override
    {
        const bool ok = DownloadFile::close();
        return ok && !plan->closeFails;
    }

private:
    std::shared_ptr<DiskPlan> plan;
};

} // namespace

// A full disk at every point of a download: an injected failure in the worker's file
// layer, a file-size limit of the process, and a tiny tmpfs where the machine allows
// mounting one. Each must end the download as failed, acknowledge nothing that was not
// stored, and never report the partial file as finished.
class TestWorkerDiskFull : public QObject
{
    Q_OBJECT

    QString dir;
    QString tinyDir;     // a 64 KiB tmpfs, when one could be mounted
    QString tinySkipWhy; // otherwise, why not

    static void sendAll(WorkerRig& rig, qint64 size, qint64 step)
    {
        for (qint64 o = 0; o < size; o += step) {
            const qint64 n = std::min(step, size - o);
            rig.postChunk("s1", "F1", o, o + n >= size, WorkerRig::pattern(o, n));
        }
        rig.sync();
    }

    // The outcome every full disk must give.
    static void verifyFailedCleanly(WorkerRig& rig, const QString& path, const QString& error)
    {
        QCOMPARE(rig.failed.size(), 1);
        QCOMPARE(rig.failed[0].relPath, QString("share0/big.bin"));
        QCOMPARE(rig.failed[0].error, error);
        QVERIFY(rig.finished.isEmpty());
        const qint64 onDisk = QFileInfo(path).size();
        // Nothing acknowledged beyond what reached the file, and never done.
        for (const WorkerRig::Ack& a : rig.acks) {
            QVERIFY2(a.offset <= onDisk, qPrintable(QStringLiteral("ack %1 > %2").arg(a.offset).arg(onDisk)));
            QVERIFY(!a.done);
        }
        QCOMPARE(TestEnv::readFile(path), WorkerRig::pattern(0, onDisk));
        // The job is gone: a later chunk finds no download.
        QCOMPARE(rig.chunk("s1", "F1", onDisk, false, "x"), Result::Held);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        if (::geteuid() != 0) {
            tinySkipWhy = QStringLiteral("mounting a tmpfs needs root");
            return;
        }
        // A private mount namespace, taken before any thread of ours exists so that the
        // worker threads inherit it; the mount vanishes with the process.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            tinySkipWhy = QStringLiteral("no private mount namespace: %1").arg(qt_error_string(errno));
            return;
        }
        const QString candidate = QDir(TestEnv::scratchDir()).filePath("tiny");
        QDir().mkpath(candidate);
        if (::mount("tmpfs", QFile::encodeName(candidate).constData(), "tmpfs", 0, "size=64k") != 0) {
            tinySkipWhy = QStringLiteral("tmpfs mount failed: %1").arg(qt_error_string(errno));
            return;
        }
        tinyDir = candidate;
    }

    void cleanupTestCase()
    {
        if (!tinyDir.isEmpty())
            ::umount2(QFile::encodeName(tinyDir).constData(), MNT_DETACH);
    }

    void init()
    {
        static int n = 0;
        dir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("full%1").arg(++n));
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
    }

    void injectedWriteFailure_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<bool>("outOfOrder");
        QTest::newRow("at a chunk boundary") << qint64(65536) << qint64(16384) << false;
        QTest::newRow("inside a chunk") << qint64(65536) << qint64(20000) << false;
        QTest::newRow("at once") << qint64(65536) << qint64(0) << false;
        QTest::newRow("at the last write") << qint64(20000) << qint64(16384) << false;
        QTest::newRow("while draining held chunks") << qint64(65536) << qint64(20000) << true;
    }
    void injectedWriteFailure()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, budget);
        QFETCH(bool, outOfOrder);
        auto plan = std::make_shared<DiskPlan>();
        plan->writeBudget = budget;
        WorkerRig rig([plan] { return std::make_unique<PlannedFile>(plan); });
        const QString path = dir + "/big.bin";
        rig.reg("s1", "share0/big.bin", path);
        rig.begin("s1", "share0/big.bin", "F1", size);
        if (outOfOrder) {
            // Held chunks beyond a gap, then the gap: the failure hits a held chunk.
            for (qint64 o = 8192; o < 65536; o += 8192)
                QCOMPARE(rig.chunk("s1", "F1", o, o + 8192 >= 65536, WorkerRig::pattern(o, 8192)),
                         Result::Buffered);
            QCOMPARE(rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 8192)), Result::Failed);
        } else {
            sendAll(rig, size, 8192);
        }
        verifyFailedCleanly(rig, path, "write fail");
        QCOMPARE(QFileInfo(path).size(), budget);
        QVERIFY(rig.progress.size() <= rig.acks.size());
    }

    void injectedCloseFailure()
    {
        auto plan = std::make_shared<DiskPlan>();
        plan->closeFails = true;
        WorkerRig rig([plan] { return std::make_unique<PlannedFile>(plan); });
        const QString path = dir + "/big.bin";
        rig.reg("s1", "share0/big.bin", path);
        rig.begin("s1", "share0/big.bin", "F1", 20000);
        sendAll(rig, 20000, 8192);
        QCOMPARE(rig.failed.size(), 1);
        QCOMPARE(rig.failed[0].error, QString("close fail"));
        QVERIFY(rig.finished.isEmpty());
        // Whatever was acknowledged before, the end of the file never was.
        for (const WorkerRig::Ack& a : rig.acks) {
            QVERIFY(a.offset <= 16384);
            QVERIFY(!a.done);
        }
    }

    void fileSizeLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::newRow("at a chunk boundary") << qint64(65536);
        QTest::newRow("inside a chunk") << qint64(60000);
    }
    void fileSizeLimit()
    {
        QFETCH(qint64, limit);
        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rlim_t(limit))
            QSKIP("the hard file-size limit is already below the test's limit");
        // Without SIGXFSZ ignored, exceeding the limit would kill the process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(limit);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        struct Restore
        {
            rlimit saved;
            void (*handler)(int);
            ~Restore()
            {
                ::setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, handler);
            }
        } restore{saved, oldHandler};

        WorkerRig rig;
        const QString path = dir + "/big.bin";
        rig.reg("s1", "share0/big.bin", path);
        rig.begin("s1", "share0/big.bin", "F1", 262144);
        sendAll(rig, 262144, 8192);
        verifyFailedCleanly(rig, path, "write fail");
        QCOMPARE(QFileInfo(path).size(), limit);
    }

    void tinyTmpfs()
    {
        if (tinyDir.isEmpty())
            QSKIP(qPrintable(tinySkipWhy));
        WorkerRig rig;
        const QString path = tinyDir + "/big.bin";
        rig.reg("s1", "share0/big.bin", path);
        rig.begin("s1", "share0/big.bin", "F1", 262144);
        QVERIFY(rig.failed.isEmpty());
        sendAll(rig, 262144, 8192);
        verifyFailedCleanly(rig, path, "write fail");
        QVERIFY(QFileInfo(path).size() <= 65536);
        QFile::remove(path);
    }
};

QTEST_GUILESS_MAIN(TestWorkerDiskFull)
#include "tst_workerdiskfull.moc"
