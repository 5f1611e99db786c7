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

} // namespace TestEnv
