#pragma once

#include <QByteArray>
#include <QString>

// Shared set-up for tests: the application identity the client's settings and data
// folders are addressed by, and the private folder isolate.sh gave this test.
namespace TestEnv {

// Sets the organisation and application names the client uses. Call right after the
// application object exists, before anything reads settings or standard paths.
void setClientIdentity();

// The private scratch folder of this test run (KESTRUNE_TEST_TMP), created if needed.
QString scratchDir();

// Writes bytes to a file, creating its folders; false on any failure.
bool writeFile(const QString& path, const QByteArray& bytes);

QByteArray readFile(const QString& path);

// Where screenshot tests put their PNGs: KESTRUNE_SHOTS when set (to look at them),
// else a folder of the scratch folder. Created if needed.
QString shotsDir();

// size bytes of a seeded xorshift stream: content that compresses to nothing and differs
// per seed, so a byte out of place shows in any comparison.
QByteArray noise(qint64 size, int seed);

} // namespace TestEnv
