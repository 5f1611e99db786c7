/*
 * Names, reads and decodes voice files. decode needs both the path and the bytes that readWhole
 * took from it, because some decoders work on memory and others open the file. It tries them in
 * turn and the first success ends the search.
 */
#include "ui/chat/VoiceFile.h"

#include "platform/PrivateTemp.h"
#include "ui/chat/VoiceDecode_ffmpeg.h"
#include "ui/chat/WavFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace VoiceFile {

QString folder()
{
    return PrivateTemp::folder(QStringLiteral("VelotropVoice"));
}

QString newPath(const QString& prefix, const QString& suffix)
{
    const QString dir = folder();
    if (dir.isEmpty())
        return {};
    // Two calls in the same millisecond with equal prefix and suffix give the same path.
    return QStringLiteral("%1/%2-%3.%4")
        .arg(dir, prefix, QString::number(QDateTime::currentMSecsSinceEpoch()), suffix);
}

bool readWhole(const QString& path, QByteArray* bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > VoiceLimits::kMaxFileBytes)
        return false;
    *bytes = f.read(VoiceLimits::kMaxFileBytes + 1);
    // The extra byte requested above reveals a file that grew past the limit after its size was
    // checked.
    return bytes->size() <= VoiceLimits::kMaxFileBytes && f.error() == QFileDevice::NoError;
}

bool decode(const QString& path, const QByteArray& bytes, VoicePcm* out)
{
    // A WAV that read refuses falls through to the media decoder.
    if (WavFile::looksLikeWav(bytes) && WavFile::read(bytes, out))
        return true;
    if (VoiceDecode::decodeMediaFileToPcm(path, out))
        return true;
    if (bytes.size() > 12 && bytes.mid(4, 4) == "ftyp") {
        // Some builds of the platform decoder go by the suffix; the copy gives it one.
        const QString copy = newPath(QStringLiteral("play"), QStringLiteral("m4a"));
        QFile f(copy);
        // NewOnly refuses an existing file, so a name clash skips this attempt and overwrites
        // nothing.
        if (!copy.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            const bool written = f.write(bytes) == bytes.size() && f.flush();
            f.close();
            if (written && VoiceDecode::decodeMediaFileToPcm(copy, out))
                return true;
        }
    }
    return VoiceDecode::decodeAdtsToPcm(bytes, out);
}

} // namespace VoiceFile
