/*
 * Checks the voice message code by building small WAV, AAC and MP4 inputs, passing them to the
 * readers, decoders, writer and format choosers, and comparing the results with exact numbers. The
 * helpers at the top assemble WAV files byte by byte, so that a row can break one field at a time,
 * while encodeTone makes real encoded files through FFmpeg. Qt Test runs the private slots in
 * order and feeds a slot the rows of its _data twin. The ADTS cases share one tone made in
 * initTestCase and change only copies of it. Files go to a common scratch folder, so their names
 * must not clash.
 */
#include "VoiceFixtures.h"
#include "support/TestEnv.h"
#include "ui/chat/LocalMedia_ffmpeg.h"
#include "ui/chat/VoiceAdts.h"
#include "ui/chat/VoiceDecode_ffmpeg.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/VoiceFormat.h"
#include "ui/chat/WavFile.h"

#include <QDir>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

using VoiceFixtures::encodeTone;

namespace {

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

// Builds one RIFF chunk: a four-byte id, a little-endian length, the payload. A declared length of
// zero or more replaces the real one, which lets a row lie about the size; it is a qint64 so that
// 0xFFFFFFFF stays positive and isn't taken for the default of -1. The id must have at least four
// characters, hence the trailing space in "fmt ".
QByteArray chunk(const char* id, const QByteArray& payload, qint64 declared = -1)
{
    QByteArray c = QByteArray(id, 4) + le32(quint32(declared < 0 ? payload.size() : declared)) + payload;
    // RIFF chunks start on even offsets. The pad byte is added after the length is written and is
    // not counted in it: "abc" declares 3 bytes and takes up 4.
    if (payload.size() % 2)
        c += '\0';
    return c;
}

// Makes the 16-byte format chunk and derives the two dependent fields. 16 kHz mono at 16 bits
// gives a frame size of 2 and a byte rate of 32000.
QByteArray fmtChunk(quint16 tag, quint16 channels, quint32 rate, quint16 bits)
{
    // The cast wraps for absurd channel counts: 65535 channels at 16 bits come to 131070 bytes,
    // stored as 65534. Rows that use such counts therefore also carry a frame size that doesn't
    // match their channels.
    const quint16 align = quint16(channels * bits / 8);
    return chunk("fmt ",
                 le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}

// The RIFF length leaves out its own eight-byte preamble but includes the four bytes of "WAVE",
// hence the + 4.
QByteArray riff(const QByteArray& chunks)
{
    return "RIFF" + le32(quint32(chunks.size() + 4)) + "WAVE" + chunks;
}

// A ramp of n 16-bit samples: -1000, -963, -926 and so on, wrapping in 16 bits when n is large.
// Neighbouring samples differ, so a shifted or shortened result doesn't compare equal. The result
// has 2 * n bytes.
QByteArray samples(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b += le16(quint16(qint16(i * 37 - 1000)));
    return b;
}

// Spells out samples as literal values, interleaved when there is more than one channel. Each
// value must fit in 16 bits or the cast changes it.
QByteArray pcmOf(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b += le16(quint16(qint16(v)));
    return b;
}

// Only forms the path; nothing is created. Tests that need a file to be absent depend on no other
// test using the same name.
QString scratch(const QString& name)
{
    return TestEnv::scratchDir() + "/" + name;
}

QAudioFormat fmt(int rate, int channels, QAudioFormat::SampleFormat s = QAudioFormat::Int16)
{
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(channels);
    f.setSampleFormat(s);
    return f;
}

} // namespace

// The slots need one another only through initTestCase; apart from that each builds its own input.
// QTEST compares a value with the column named in its second argument, so those strings must match
// the column names exactly.
class TestVoiceDecode : public QObject
{
    Q_OBJECT

    QString adtsPath_;
    // Set once and then only read. Tests that damage bytes work on a QByteArray copy, which
    // detaches on the first write and leaves this one intact.
    QByteArray adts_; // 2 s, 16 kHz mono

private Q_SLOTS:
    // Qt Test calls this before the other slots and skips them if it fails, so they may rely on
    // adts_ holding a usable stream. Two seconds at 16 kHz are 32000 samples, or about 31 AAC
    // frames of 1024, enough for the frame indexes used further down.
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        adtsPath_ = scratch("tone.aac");
        QVERIFY(encodeTone(adtsPath_, "adts", AV_CODEC_ID_AAC, 16000, 1, 2.0));
        adts_ = VoiceFixtures::readAll(adtsPath_);
        QVERIFY(adts_.size() > 1000);
    }

    void wavHeaderLayout_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("16 kHz mono") << 16000 << 1;
        QTest::newRow("48 kHz mono") << 48000 << 1;
        QTest::newRow("44.1 kHz stereo") << 44100 << 2;
    }
    // Reads the header field by field at its fixed offsets, so a swapped or wrongly sized field
    // shows up even if the project's own reader would accept it.
    void wavHeaderLayout()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QByteArray h = WavFile::header(16000, rate, channels, 16);
        QCOMPARE(h.size(), 44);
        QCOMPARE(h.left(4), QByteArray("RIFF"));
        // The length at offset 4 counts all that follows it: 36 remaining header bytes plus 16000
        // of data make 16036.
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 4), 16036u);
        QCOMPARE(h.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 16), 16u);
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 20), quint16(1));
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 22), quint16(channels));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 24), quint32(rate));
        // Bytes per second for two-byte samples: 44100 Hz stereo gives 44100 * 2 * 2 = 176400.
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 28), quint32(rate * 2 * channels));
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 32), quint16(2 * channels));
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 34), quint16(16));
        QCOMPARE(h.mid(36, 4), QByteArray("data"));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 40), 16000u);
    }

    void wavWriteRoundTripAndExclusive()
    {
        const QString path = scratch("voice-1.wav");
        const QByteArray data = samples(1600);
        QVERIFY(WavFile::write(path, data, 16000, 1, 16));
        VoicePcm pcm;
        QVERIFY(WavFile::read(VoiceFixtures::readAll(path), &pcm));
        QCOMPARE(pcm.pcm, data);
        QCOMPARE(pcm.sampleRate, 16000);
        QCOMPARE(pcm.channels, 1);

        // Never over an existing file, and never through a planted link.
        QVERIFY(!WavFile::write(path, samples(10), 16000, 1, 16));
        // The refused write had only 10 samples, so an unchanged size of 44 + 3200 = 3244 bytes
        // shows that the first file was neither truncated nor replaced.
        QCOMPARE(VoiceFixtures::readAll(path).size(), 44 + data.size());
        // The link's target exists and has known content, so following the link would show up as a
        // changed "keep".
        const QString target = scratch("elsewhere");
        QVERIFY(TestEnv::writeFile(target, "keep"));
        QVERIFY(QFile::link(target, scratch("voice-2.wav")));
        QVERIFY(!WavFile::write(scratch("voice-2.wav"), data, 16000, 1, 16));
        QCOMPARE(VoiceFixtures::readAll(target), QByteArray("keep"));
        // A rate of 0 is refused, and the refusal must not leave an empty or partial file under
        // that name.
        QVERIFY(!WavFile::write(scratch("voice-3.wav"), data, 0, 1, 16));
        QVERIFY(!QFile::exists(scratch("voice-3.wav")));
    }

    // Accepted rows list the rate, channels and PCM they must give. In refused rows those columns
    // are only placeholders, since wavReader stops after checking the result.
    void wavReader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("pcm");
        const QByteArray d = samples(100);
        const QByteArray f16 = fmtChunk(1, 1, 16000, 16);
        QTest::newRow("plain") << riff(f16 + chunk("data", d)) << true << 16000 << 1 << d;
        // The three-byte LIST payload is followed by a pad byte. A reader that stepped by the
        // declared 3 would land one byte early and miss the data chunk.
        QTest::newRow("odd chunk before data")
            << riff(f16 + chunk("LIST", "abc") + chunk("data", d)) << true << 16000 << 1 << d;
        // The format may come after the samples, so the reader can't interpret the data chunk at
        // the moment it meets it.
        QTest::newRow("fmt after data")
            << riff(chunk("data", d) + fmtChunk(1, 2, 22050, 16)) << true << 22050 << 2 << d;
        QTest::newRow("later data replaces earlier")
            << riff(f16 + chunk("data", samples(10)) + chunk("data", d)) << true << 16000 << 1 << d;
        // 11 samples are 22 bytes, and a stereo frame takes 4. Five whole frames, 20 bytes,
        // remain, which is exactly samples(10).
        QTest::newRow("partial frame dropped") << riff(fmtChunk(1, 2, 16000, 16) + chunk("data", samples(11)))
                                               << true << 16000 << 2 << samples(10);
        QTest::newRow("8000 Hz") << riff(fmtChunk(1, 1, 8000, 16) + chunk("data", d)) << true << 8000 << 1
                                 << d;
        // The highest rate and channel count accepted. 96 samples are 12 whole frames of 8
        // channels, so nothing is cut off. The rows for 192001 Hz and 9 channels lie just beyond
        // these limits, as 7999 Hz does below the lower one.
        QTest::newRow("192000 Hz, 8 channels")
            << riff(fmtChunk(1, 8, 192000, 16) + chunk("data", samples(96))) << true << 192000 << 8
            << samples(96);
        QTest::newRow("8-bit") << riff(fmtChunk(1, 1, 16000, 8) + chunk("data", d)) << false << 0 << 0
                               << QByteArray();
        QTest::newRow("float") << riff(fmtChunk(3, 1, 16000, 32) + chunk("data", d)) << false << 0 << 0
                               << QByteArray();
        QTest::newRow("extensible") << riff(fmtChunk(0xFFFE, 1, 16000, 16) + chunk("data", d)) << false << 0
                                    << 0 << QByteArray();
        QTest::newRow("7999 Hz") << riff(fmtChunk(1, 1, 7999, 16) + chunk("data", d)) << false << 0 << 0
                                 << QByteArray();
        QTest::newRow("192001 Hz") << riff(fmtChunk(1, 1, 192001, 16) + chunk("data", d)) << false << 0 << 0
                                   << QByteArray();
        QTest::newRow("huge rate") << riff(fmtChunk(1, 1, 0xFFFFFFFFu, 16) + chunk("data", d)) << false << 0
                                   << 0 << QByteArray();
        QTest::newRow("65535 channels")
            << riff(fmtChunk(1, 65535, 16000, 16) + chunk("data", d)) << false << 0 << 0 << QByteArray();
        QTest::newRow("9 channels") << riff(fmtChunk(1, 9, 16000, 16) + chunk("data", d)) << false << 0 << 0
                                    << QByteArray();
        QTest::newRow("0 channels") << riff(fmtChunk(1, 0, 16000, 16) + chunk("data", d)) << false << 0 << 0
                                    << QByteArray();
        QTest::newRow("no data") << riff(f16 + chunk("LIST", d)) << false << 0 << 0 << QByteArray();
        QTest::newRow("no fmt") << riff(chunk("data", d)) << false << 0 << 0 << QByteArray();
        // With four bytes instead of sixteen the format chunk is passed over, so the file ends up
        // as one with no format at all.
        QTest::newRow("short fmt skipped")
            << riff(chunk("fmt ", le16(1) + le16(1)) + chunk("data", d)) << false << 0 << 0 << QByteArray();
        // Declares 202 bytes where 200 follow. The chunk is refused, not shortened to what is
        // there.
        QTest::newRow("data past the end")
            << riff(f16 + chunk("data", d, d.size() + 2)) << false << 0 << 0 << QByteArray();
        // The declared length of 4294967295 would wrap 32-bit position arithmetic and could send
        // the reader back to earlier bytes. The valid data chunk behind it must not be reached.
        QTest::newRow("chunk length 4 GiB") << riff(f16 + chunk("JUNK", d, 0xFFFFFFFFu) + chunk("data", d))
                                            << false << 0 << 0 << QByteArray();
        // The length of 12 is passed explicitly because the literal contains zero bytes, at which
        // a plain C string would end.
        QTest::newRow("not a wave") << QByteArray("RIFF\0\0\0\0AVI ", 12) + QByteArray(40, 'x') << false << 0
                                    << 0 << QByteArray();
    }
    void wavReader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        VoicePcm out;
        QCOMPARE(WavFile::read(bytes, &out), ok);
        if (!ok)
            return;
        QTEST(out.sampleRate, "rate");
        QTEST(out.channels, "channels");
        QTEST(out.pcm, "pcm");
    }

    void wavReaderKeepsTenMinutes()
    {
        // Ten minutes of 8 kHz mono are 8000 * 2 * 600 = 9600000 bytes. The input holds one second
        // more, 16000 bytes, and the reader must cut that off without refusing the file.
        const qint64 tenMinutes = 8000LL * 2 * 600;
        const QByteArray bytes =
            riff(fmtChunk(1, 1, 8000, 16) + chunk("data", QByteArray(tenMinutes + 16000, 'a')));
        VoicePcm out;
        QVERIFY(WavFile::read(bytes, &out));
        QCOMPARE(qint64(out.pcm.size()), tenMinutes);
    }

    // The FFmpeg decoders hold to the same bounds: a message longer than ten minutes comes
    // back cut to exactly ten minutes, and one whose ten minutes would pass the PCM byte
    // ceiling (many channels) exactly to the ceiling.
    void ffmpegDecodersKeepTheBound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("muxer");
        QTest::addColumn<int>("codec");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("frameByFrame"); // the ADTS decoder directly, not the playback order
        QTest::addColumn<qint64>("bytes");
        const qint64 tenMinutesAt8k = 8000LL * 2 * 600;
        // For 8 channels at 48 kHz ten minutes would be 460800000 bytes, so this ceiling applies
        // first. At 768000 bytes a second it is reached after 150 s, and the row's 151 s just pass
        // it.
        const qint64 ceiling = 115200000;
        // 8 kHz mono keeps the encoding at test time short.
        QTest::newRow("ADTS, playback order")
            << "long.aac"
            << "adts" << int(AV_CODEC_ID_AAC) << 8000 << 1 << 605.0 << false << tenMinutesAt8k;
        QTest::newRow("ADTS, frame by frame")
            << "long.aac"
            << "adts" << int(AV_CODEC_ID_AAC) << 8000 << 1 << 605.0 << true << tenMinutesAt8k;
        QTest::newRow("m4a") << "long.m4a"
                             << "ipod" << int(AV_CODEC_ID_AAC) << 8000 << 1 << 605.0 << false
                             << tenMinutesAt8k;
        // Samples of 8 bits keep this file away from WavFile::read, which refuses them, so it is
        // FFmpeg's path that has to stop at the ceiling.
        QTest::newRow("8-bit WAV, 8 channels at 48 kHz")
            << "wide.wav"
            << "wav" << int(AV_CODEC_ID_PCM_U8) << 48000 << 8 << 151.0 << false << ceiling;
    }
    void ffmpegDecodersKeepTheBound()
    {
        QFETCH(QString, name);
        QFETCH(QString, muxer);
        QFETCH(int, codec);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, seconds);
        QFETCH(bool, frameByFrame);
        QFETCH(qint64, bytes);
        // Checks the limit function by itself first, so a wrong limit isn't mistaken for a decoder
        // that overruns a right one.
        QCOMPARE(VoiceLimits::maxPcmBytes(rate, channels), bytes);
        const QString path = scratch(name);
        // Rows with the same name must also agree on codec, rate, channels and length, because the
        // second one takes the file as it finds it.
        if (!QFile::exists(path)) // rows share a file
            QVERIFY(
                encodeTone(path, muxer.toLatin1().constData(), AVCodecID(codec), rate, channels, seconds));
        const QByteArray file = VoiceFixtures::readAll(path);
        VoicePcm pcm;
        QVERIFY(frameByFrame ? VoiceDecode::decodeAdtsToPcm(file, &pcm)
                             : VoiceFile::decode(path, file, &pcm));
        QCOMPARE(pcm.sampleRate, rate);
        QCOMPARE(pcm.channels, channels);
        QCOMPARE(qint64(pcm.pcm.size()), bytes);
    }

    // The scale is 32767 on both sides, so -1 gives -32767 and never -32768. Values beyond full
    // scale are clamped, and fractions are dropped toward zero: 0.5 * 32767 = 16383.5 becomes
    // 16383, and the tiny negative, about -0.33, becomes 0. NaN has to map to 0 explicitly, since
    // converting it to an integer is undefined in C++.
    void floatRule_data()
    {
        QTest::addColumn<float>("x");
        QTest::addColumn<int>("s");
        QTest::newRow("1.5") << 1.5f << 32767;
        QTest::newRow("-1.5") << -1.5f << -32767;
        QTest::newRow("1") << 1.0f << 32767;
        QTest::newRow("-1") << -1.0f << -32767;
        QTest::newRow("0.5") << 0.5f << 16383;
        QTest::newRow("-0.5") << -0.5f << -16383;
        QTest::newRow("tiny negative") << -0.00001f << 0;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << 0;
    }
    void floatRule()
    {
        QFETCH(float, x);
        QTEST(int(VoiceDecode::floatToS16(x)), "s");
    }

    // Files made by FFmpeg's encoders decode to PCM of the right rate, channel count and
    // length, through the decoder the playback order picks for them.
    void fixtures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("muxer");
        QTest::addColumn<int>("codec");
        QTest::addColumn<int>("sampleFormat");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        // 3072 is three AAC frames of 1024 samples. The PCM codecs add nothing, so their rows
        // allow no extra frames at all.
        QTest::addColumn<int>("slack"); // frames the codec may add (AAC priming and padding)
        const int none = AV_SAMPLE_FMT_NONE;
        QTest::newRow("ADTS 16 kHz mono") << "a.aac"
                                          << "adts" << int(AV_CODEC_ID_AAC) << none << 16000 << 1 << 3072;
        QTest::newRow("ADTS 44.1 kHz stereo") << "b.aac"
                                              << "adts" << int(AV_CODEC_ID_AAC) << none << 44100 << 2 << 3072;
        QTest::newRow("m4a 16 kHz mono") << "c.m4a"
                                         << "ipod" << int(AV_CODEC_ID_AAC) << none << 16000 << 1 << 3072;
        QTest::newRow("m4a 48 kHz stereo") << "d.m4a"
                                           << "ipod" << int(AV_CODEC_ID_AAC) << none << 48000 << 2 << 3072;
        QTest::newRow("WAV 16-bit") << "e.wav"
                                    << "wav" << int(AV_CODEC_ID_PCM_S16LE) << none << 16000 << 1 << 0;
        QTest::newRow("WAV 8-bit") << "f.wav"
                                   << "wav" << int(AV_CODEC_ID_PCM_U8) << none << 16000 << 1 << 0;
        QTest::newRow("WAV float stereo")
            << "g.wav"
            << "wav" << int(AV_CODEC_ID_PCM_F32LE) << int(AV_SAMPLE_FMT_FLT) << 22050 << 2 << 0;
    }
    void fixtures()
    {
        QFETCH(QString, name);
        QFETCH(QString, muxer);
        QFETCH(int, codec);
        QFETCH(int, sampleFormat);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, slack);
        const QString path = scratch(name);
        const double seconds = 1.5;
        QVERIFY(encodeTone(path, muxer.toLatin1().constData(), AVCodecID(codec), rate, channels, seconds,
                           AVSampleFormat(sampleFormat)));
        const QByteArray bytes = VoiceFixtures::readAll(path);
        VoicePcm pcm;
        QVERIFY(VoiceFile::decode(path, bytes, &pcm));
        QCOMPARE(pcm.sampleRate, rate);
        QCOMPARE(pcm.channels, channels);
        // Turns bytes into frames, two bytes for each channel. The 16 kHz AAC rows expect 1.5 *
        // 16000 = 24000 frames and accept up to 27072; a result that is too short fails in every
        // row.
        const qint64 frames = pcm.pcm.size() / (2 * channels);
        const qint64 expected = qint64(seconds * rate);
        QVERIFY2(frames >= expected && frames <= expected + slack,
                 qPrintable(QString("%1 frames for %2").arg(frames).arg(expected)));
        // The tone, not noise or silence: half scale gives an RMS of about 0.35.
        QVERIFY2(qAbs(VoiceFixtures::rms(pcm.pcm) - 0.354) < 0.03,
                 qPrintable(QString::number(VoiceFixtures::rms(pcm.pcm))));
        // VoiceFile::decode chooses a decoder itself, so the ADTS decoder is also called directly.
        // Both ways must give the same amount of PCM.
        if (muxer == "adts") {
            VoicePcm direct;
            QVERIFY(VoiceDecode::decodeAdtsToPcm(bytes, &direct));
            QCOMPARE(direct.pcm.size(), pcm.pcm.size());
        }
    }

    // Besides -1, a byte2 of -2 is special: it clears only the lowest bit. Values of zero or more
    // are rate index bits already shifted into place.
    void adtsRecognition_data()
    {
        QTest::addColumn<int>("junk");
        QTest::addColumn<int>("byte2");      // -1: unchanged
        QTest::addColumn<int>("byte3Clear"); // bits cleared in byte 3
        QTest::addColumn<bool>("ok");
        QTest::newRow("at the start") << 0 << -1 << 0 << true;
        // The sync word may start at offset 4095 at the latest. The next row puts it one byte
        // further on, where the search no longer finds it.
        QTest::newRow("sync at 4095") << 4095 << -1 << 0 << true;
        QTest::newRow("sync at 4096") << 4096 << -1 << 0 << false;
        QTest::newRow("rate index 13") << 0 << (13 << 2) << 0 << false;
        QTest::newRow("rate index 14") << 0 << (14 << 2) << 0 << false;
        QTest::newRow("rate index 15") << 0 << (15 << 2) << 0 << false;
        // The channel configuration spans two bytes: its high bit is the lowest bit of byte 2, its
        // other two bits are the top of byte 3. Both parts must be cleared to get 0.
        QTest::newRow("channel configuration 0") << 0 << -2 << 0xC0 << false;
    }
    void adtsRecognition()
    {
        QFETCH(int, junk);
        QFETCH(int, byte2);
        QFETCH(int, byte3Clear);
        QFETCH(bool, ok);
        // The junk consists of zero bytes, so it can't contain a sync word that would be found
        // before the real one.
        QByteArray bytes = QByteArray(junk, '\0') + adts_;
        uchar* h = reinterpret_cast<uchar*>(bytes.data()) + junk;
        // The rate index occupies bits 2 to 5 of this byte. The mask 0xC3 clears just those and
        // keeps the profile, the private bit and the channel bit.
        if (byte2 >= 0)
            h[2] = uchar((h[2] & 0xC3) | byte2);
        if (byte2 == -2)
            h[2] = uchar(h[2] & ~1);
        h[3] = uchar(h[3] & ~byte3Clear);
        // The header reader itself: the decoder behind it may fail for reasons of its own
        // (a reserved index reads no rate at all), which would hide a reader that lets it in.
        VoiceAdts::Header header;
        QCOMPARE(VoiceAdts::parseHeader(bytes, &header), ok);
        VoicePcm out;
        QCOMPARE(VoiceDecode::decodeAdtsToPcm(bytes, &out), ok);
        // A refused stream must leave the output empty, not partly filled.
        QCOMPARE(out.pcm.isEmpty(), !ok);
    }

    void adtsHeaderFields()
    {
        VoiceAdts::Header h;
        QVERIFY(VoiceAdts::parseHeader(adts_, &h));
        QCOMPARE(h.firstFrame, 0);
        QCOMPARE(h.sampleRate, 16000);
        QCOMPARE(h.rateIndex, 8);
        QCOMPARE(h.channelConfig, 1);
        QCOMPARE(h.objectType, 2); // AAC LC
        // The config packs 5 bits of object type, 4 of rate index and 4 of channels: 00010 1000
        // 0001 plus three zero bits, which is 0x14 0x08.
        QCOMPARE(VoiceAdts::audioSpecificConfig(h), QByteArray("\x14\x08", 2));
        for (int i = 13; i <= 15; ++i)
            QCOMPARE(VoiceAdts::sampleRateForIndex(i), 0);
        QCOMPARE(VoiceAdts::sampleRateForIndex(12), 7350);
        QCOMPARE(VoiceAdts::sampleRateForIndex(0), 96000);
    }

    // A frame that runs past the end, or one shorter than its header, ends decoding; the
    // frames before it are kept.
    void adtsDamagedFrames()
    {
        // The frame offsets come from the walker itself, so the damage below hits exact frame
        // starts. Returning true makes it go on to the next frame.
        QList<qint64> offsets;
        VoiceAdts::walkFrames(adts_, 0, [&](qint64 offset, int) {
            offsets << offset;
            return true;
        });
        QVERIFY(offsets.size() > 10);
        VoicePcm full;
        QVERIFY(VoiceDecode::decodeAdtsToPcm(adts_, &full));
        // One AAC frame decodes to 1024 mono samples of two bytes, 2048 bytes in all.
        const qint64 perFrame = 1024 * 2;

        // Five missing bytes damage only the last frame, so the result is exactly one frame
        // shorter and otherwise identical to the full decode.
        const QByteArray truncated = adts_.left(adts_.size() - 5);
        VoicePcm cut;
        QVERIFY(VoiceDecode::decodeAdtsToPcm(truncated, &cut));
        QCOMPARE(qint64(cut.pcm.size()), qint64(full.pcm.size()) - perFrame);
        QCOMPARE(cut.pcm, full.pcm.left(cut.pcm.size()));

        QByteArray shortFrame = adts_;
        uchar* h = reinterpret_cast<uchar*>(shortFrame.data()) + offsets[5];
        // The 13-bit frame length lies in the low two bits of byte 3, all of byte 4 and the top
        // three bits of byte 5. A length of 0 would never move a walker forward, so decoding has
        // to end here, with frames 0 to 4 kept.
        h[3] &= ~3;
        h[4] = 0;
        h[5] &= 0x1F; // frame length 0
        VoicePcm five;
        QVERIFY(VoiceDecode::decodeAdtsToPcm(shortFrame, &five));
        QCOMPARE(qint64(five.pcm.size()), 5 * perFrame);

        QByteArray lostSync = adts_;
        // Zeroing the first sync byte of frame 3 leaves frames 0 to 2. The decoder doesn't search
        // for a later sync word once it has started.
        lostSync[int(offsets[3])] = 0;
        VoicePcm three;
        QVERIFY(VoiceDecode::decodeAdtsToPcm(lostSync, &three));
        QCOMPARE(qint64(three.pcm.size()), 3 * perFrame);

        VoicePcm none;
        // Six bytes are fewer than the seven of the shortest ADTS header. The last case has a
        // whole header but lacks the final byte of the first frame. With no complete frame,
        // decoding fails instead of returning empty audio.
        QVERIFY(!VoiceDecode::decodeAdtsToPcm(adts_.left(6), &none));
        QVERIFY(!VoiceDecode::decodeAdtsToPcm(QByteArray(), &none));
        QVERIFY(!VoiceDecode::decodeAdtsToPcm(adts_.left(int(offsets[1]) - 1), &none));
    }

    // Files named like voice messages that are something else: none may make the decoder
    // read another file, and every one is refused.
    void refusedFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // The playlists point at this path. refusedFiles forms the same path again and creates the
        // file, so the two expressions must stay equal.
        const QString secret = TestEnv::scratchDir() + "/secret.wav";
        const QByteArray secretUrl = QFile::encodeName(secret);
        QTest::newRow("playlist") << "语音.m4a"
                                  << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + secretUrl +
                                         "\n#EXT-X-ENDLIST\n";
        QTest::newRow("playlist with file URL")
            << "voice-1.m4a"
            << "#EXTM3U\n#EXTINF:10,\nfile://" + secretUrl + "\n#EXT-X-ENDLIST\n";
        QTest::newRow("concat list") << "语音.wav"
                                     << "ffconcat version 1.0\nfile '" + secretUrl + "'\n";
        QTest::newRow("text") << "语音.wav" << QByteArray("hello, this is not audio\n");
        QTest::newRow("empty") << "语音.aac" << QByteArray();
        QTest::newRow("noise") << "voice.m4a" << QByteArray(5000, '\x5a');
        // The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read
        // as part of the escape. 0x18 is the box size, 24, which is also the whole length of the
        // file.
        QTest::newRow("ftyp without a movie") << "voice.m4a"
                                              << QByteArray("\0\0\0\x18"
                                                            "ftypM4A \0\0\0\0M4A mp42",
                                                            24);
        const QByteArray d = samples(4000);
        QTest::newRow("WAV with 65535 channels")
            << "语音.wav" << riff(fmtChunk(1, 65535, 16000, 16) + chunk("data", d));
        QTest::newRow("WAV with a huge rate")
            << "语音.wav" << riff(fmtChunk(1, 1, 0x7FFFFFFF, 16) + chunk("data", d));
        // The 8-bit and float rows use formats that WavFile::read refuses whatever their other
        // fields say, so the bad channel count and rate also get as far as FFmpeg.
        QTest::newRow("WAV 8-bit with 65535 channels")
            << "语音.wav" << riff(fmtChunk(1, 65535, 16000, 8) + chunk("data", d));
        QTest::newRow("WAV float with a huge rate")
            << "语音.wav" << riff(fmtChunk(3, 2, 0x7FFFFFFF, 32) + chunk("data", d));
    }
    void refusedFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        const QString secret = TestEnv::scratchDir() + "/secret.wav";
        // The referenced file must exist and be playable. Otherwise a playlist could fail merely
        // because its target is missing, and the test would prove nothing.
        if (!QFile::exists(secret))
            QVERIFY(encodeTone(secret, "wav", AV_CODEC_ID_PCM_S16LE, 16000, 1, 1.0));
        // Several rows use the same file name, so each gets a folder of its own, named from the
        // time and the row's tag.
        const QString dir =
            scratch(QString::number(QDateTime::currentMSecsSinceEpoch()) + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + "/" + name;
        QVERIFY(TestEnv::writeFile(path, bytes));
        VoicePcm pcm;
        // Tries the media decoder directly and then the full playback order, as a refusal by one
        // says nothing about the other. Neither may leave PCM behind.
        QVERIFY(!VoiceDecode::decodeMediaFileToPcm(path, &pcm));
        QVERIFY(!VoiceFile::decode(path, bytes, &pcm));
        QVERIFY(pcm.pcm.isEmpty());
    }

    void paths()
    {
        VoicePcm pcm;
        QVERIFY(!VoiceDecode::decodeMediaFileToPcm(QString(), &pcm));
        QVERIFY(!VoiceDecode::decodeMediaFileToPcm(scratch("missing.m4a"), &pcm));
        // A name that reads like another protocol is still a local file name.
        const QString tone = scratch("tone.wav");
        QVERIFY(encodeTone(tone, "wav", AV_CODEC_ID_PCM_U8, 16000, 1, 0.5));
        // FFmpeg knows concat: and subfile: as protocols, and both would open the existing tone if
        // the text were taken as a URL. Read as file names they match nothing, so decoding fails.
        QVERIFY(!VoiceDecode::decodeMediaFileToPcm("concat:" + tone + "|" + tone, &pcm));
        QVERIFY(!VoiceDecode::decodeMediaFileToPcm("subfile,,start,0,end,0,,:" + tone, &pcm));
        QVERIFY(VoiceDecode::decodeMediaFileToPcm(tone, &pcm));
        // Half a second at 16 kHz is 8000 samples, stored as one byte each and decoded to two:
        // 16000 bytes. This also shows that the tone itself is readable, so the refusals above
        // were due to the names.
        QCOMPARE(pcm.pcm.size(), 16000);
    }

    // The budget every FFmpeg open and decode runs under reads a coarse clock: it must still
    // run out when its time is up, neither at once nor much later.
    void budgetRunsOut()
    {
        // Started before the budget, so the time measured here can't come out shorter than the
        // budget's own share of it.
        QElapsedTimer clock;
        clock.start();
        const LocalMedia::Budget budget(200);
        QVERIFY(!budget.spent());
        QTRY_VERIFY_WITH_TIMEOUT(budget.spent(), 2000);
        // The coarse clock may trail by one kernel tick.
        QVERIFY2(clock.elapsed() >= 180, qPrintable(QString::number(clock.elapsed())));
    }

    // A file larger than any voice message is not read into memory at all.
    void oversizedFileIsNotRead()
    {
        const QString path = scratch("huge.wav");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file begins as a valid WAV, so its size is the only thing left to refuse it for.
        QVERIFY(f.write(riff(fmtChunk(1, 1, 16000, 16) + chunk("data", samples(8)))) > 0);
        // One byte over the limit is the smallest size that must be refused.
        QVERIFY(f.resize(VoiceLimits::kMaxFileBytes + 1)); // sparse: costs no disk
        f.close();
        QByteArray bytes;
        QVERIFY(!VoiceFile::readWhole(path, &bytes));
        QVERIFY(bytes.isEmpty());
        // The same file cut to 4096 bytes is read in full, which ties the refusal to the size and
        // not to the path.
        QVERIFY(QFile::resize(path, 4096));
        QVERIFY(VoiceFile::readWhole(path, &bytes));
        QCOMPARE(bytes.size(), 4096);
    }

    // An MP4-family file the media decoder cannot read under its own name is tried again
    // from a copy named .m4a in the private voice folder (left there); FFmpeg reads a good
    // one by its content under any name.
    void mp4RetryCopy()
    {
        // Needed because the checks below count the copies: first none, then exactly one.
        for (const QString& old : QDir(VoiceFile::folder()).entryList({"play-*"}))
            QFile::remove(VoiceFile::folder() + "/" + old); // copies made by earlier cases
        const QString path = scratch("clip");
        QVERIFY(encodeTone(path + ".m4a", "ipod", AV_CODEC_ID_AAC, 16000, 1, 1.0));
        QVERIFY(QFile::rename(path + ".m4a", path));
        VoicePcm pcm;
        QVERIFY(VoiceFile::decode(path, VoiceFixtures::readAll(path), &pcm));
        QCOMPARE(pcm.sampleRate, 16000);
        const QString folder = VoiceFile::folder();
        QVERIFY(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
        // Must come before the broken file is tried, since that attempt leaves a copy in the
        // folder.
        QVERIFY(QDir(folder).entryList({"play-*"}).isEmpty()); // read at once, no copy

        // The first 600 bytes keep the leading ftyp box, so the data still counts as MP4 family
        // and the retry is made, yet it can't be decoded under either name.
        const QByteArray broken = VoiceFixtures::readAll(path).left(600); // its movie box cut off
        QVERIFY(broken.mid(4, 4) == "ftyp");
        QVERIFY(TestEnv::writeFile(scratch("broken"), broken));
        QVERIFY(!VoiceFile::decode(scratch("broken"), broken, &pcm));
        const QStringList copies = QDir(folder).entryList({"play-*.m4a"});
        QCOMPARE(copies.size(), 1);
        QVERIFY(QRegularExpression("^play-\\d{13}\\.m4a$").match(copies.first()).hasMatch());
        // The copy must hold the same bytes as the input, not a repaired or shortened version.
        QCOMPARE(VoiceFixtures::readAll(folder + "/" + copies.first()), broken);
    }

    // The rows fix the order of preference: 16 kHz mono wins even where 48 kHz mono is available,
    // then 48 kHz mono, then the device's preferred format if it is 16-bit. A device that offers
    // only float gets an invalid format.
    void recordFormat_data()
    {
        QTest::addColumn<QAudioFormat>("preferred");
        QTest::addColumn<QList<QAudioFormat>>("supported");
        QTest::addColumn<QAudioFormat>("chosen");
        const QAudioFormat f16k = fmt(16000, 1);
        QTest::newRow("16 kHz mono") << fmt(48000, 2, QAudioFormat::Float)
                                     << QList<QAudioFormat>{f16k, fmt(48000, 1)} << f16k;
        QTest::newRow("48 kHz mono only")
            << fmt(48000, 2, QAudioFormat::Float) << QList<QAudioFormat>{fmt(48000, 1)} << fmt(48000, 1);
        QTest::newRow("preferred 16-bit stereo only")
            << fmt(44100, 2) << QList<QAudioFormat>{fmt(44100, 2)} << fmt(44100, 2);
        QTest::newRow("float only") << fmt(48000, 2, QAudioFormat::Float)
                                    << QList<QAudioFormat>{fmt(48000, 2, QAudioFormat::Float)}
                                    << QAudioFormat();
    }
    void recordFormat()
    {
        QFETCH(QAudioFormat, preferred);
        QFETCH(QList<QAudioFormat>, supported);
        QFETCH(QAudioFormat, chosen);
        // Stands in for the audio device: a format counts as supported only if rate, channel count
        // and sample format all match an entry in the list.
        const QAudioFormat got = VoiceFormat::chooseRecordFormat(preferred, [&](const QAudioFormat& f) {
            for (const QAudioFormat& s : supported)
                if (s.sampleRate() == f.sampleRate() && s.channelCount() == f.channelCount() &&
                    s.sampleFormat() == f.sampleFormat())
                    return true;
            return false;
        });
        QCOMPARE(got.isValid(), chosen.isValid());
        QCOMPARE(got.sampleRate(), chosen.sampleRate());
        QCOMPARE(got.channelCount(), chosen.channelCount());
        QCOMPARE(got.sampleFormat(), chosen.sampleFormat());
        if (got.isValid())
            QCOMPARE(VoiceFormat::bitsOf(got), 16);
    }

    void duration_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bits");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("500 ms") << qint64(16000) << 16000 << 1 << 16 << qint64(500);
        // 15998 bytes are 7999 frames, or 499.9 ms, which is cut to 499 and not rounded up to 500.
        QTest::newRow("499 ms") << qint64(15998) << 16000 << 1 << 16 << qint64(499);
        QTest::newRow("48 kHz") << qint64(96000) << 48000 << 1 << 16 << qint64(1000);
        QTest::newRow("stereo") << qint64(64000) << 16000 << 2 << 16 << qint64(1000);
        // Three bytes hold one whole 16-bit frame, and at 1000 Hz that is 1 ms; the odd byte
        // doesn't count. The row with no rate must give 0 instead of dividing by it.
        QTest::newRow("partial frame") << qint64(3) << 1000 << 1 << 16 << qint64(1);
        QTest::newRow("8-bit") << qint64(8000) << 8000 << 1 << 8 << qint64(1000);
        QTest::newRow("no rate") << qint64(16000) << 0 << 1 << 16 << qint64(0);
        QTest::newRow("60 s") << qint64(1920000) << 16000 << 1 << 16 << qint64(60000);
    }
    void duration()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bits);
        QTEST(VoiceFormat::durationMs(bytes, rate, channels, bits), "ms");
    }

    // The source is 16 kHz mono throughout. A rate of 0 in the expected columns stands for an
    // invalid result.
    void outputFormat_data()
    {
        QTest::addColumn<QAudioFormat>("preferred");
        QTest::addColumn<bool>("preferredSupported");
        QTest::addColumn<bool>("sourceSupported");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("48 kHz stereo device")
            << fmt(48000, 2, QAudioFormat::Float) << true << true << 48000 << 2;
        // The device claims to support everything in this row, so the drop from six channels to
        // two comes from the chooser, not from a refused format.
        QTest::newRow("six channels") << fmt(48000, 6) << true << true << 48000 << 2;
        QTest::newRow("mono device") << fmt(44100, 1) << true << true << 44100 << 1;
        QTest::newRow("no preferred rate") << fmt(0, 0) << true << true << 16000 << 1;
        QTest::newRow("preferred unsupported") << fmt(48000, 2) << false << true << 16000 << 1;
        QTest::newRow("nothing supported") << fmt(48000, 2) << false << false << 0 << 0;
    }
    void outputFormat()
    {
        QFETCH(QAudioFormat, preferred);
        QFETCH(bool, preferredSupported);
        QFETCH(bool, sourceSupported);
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QAudioFormat got = VoiceFormat::chooseOutputFormat(
            preferred,
            [&](const QAudioFormat& f) {
                // Tells the source format apart from all others, so a row can reject the device's
                // format and still accept the source's, which is the fallback.
                if (f.sampleRate() == 16000 && f.channelCount() == 1)
                    return sourceSupported;
                return preferredSupported;
            },
            16000, 1);
        QCOMPARE(got.isValid(), rate > 0);
        if (rate > 0) {
            QCOMPARE(got.sampleRate(), rate);
            QCOMPARE(got.channelCount(), channels);
            // Holds even when the device prefers float, because the converted samples are 16-bit.
            QCOMPARE(got.sampleFormat(), QAudioFormat::Int16);
        }
    }

    void conversion_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<int>("sourceRate");
        QTest::addColumn<int>("sourceChannels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("out");
        // Two frames at double the rate become four, read at positions 0, 0.5, 1 and 1.5. The
        // second is interpolated to 150; the last has no right neighbour and repeats 300. Each
        // value is then written to both channels.
        QTest::newRow("upsample, mono to stereo")
            << pcmOf({0, 300}) << 1 << 1 << 2 << 2 << pcmOf({0, 0, 150, 150, 300, 300, 300, 300});
        // The midpoint of -301 and 0 is -150.5 and becomes -150; rounding down would give -151.
        QTest::newRow("negative values truncate toward zero")
            << pcmOf({-301, 0}) << 1 << 1 << 2 << 1 << pcmOf({-301, -150, 0, 0});
        // Averaging the channels would give 0 in every frame, so these values show that only the
        // left one is used.
        QTest::newRow("stereo to mono keeps the left")
            << pcmOf({10, -10, 20, -20, 30, -30}) << 8 << 2 << 8 << 1 << pcmOf({10, 20, 30});
        QTest::newRow("downsample") << pcmOf({1, 2, 3, 4, 5, 6}) << 3 << 1 << 1 << 1 << pcmOf({1, 4});
        // One frame going from 48000 to 8000 Hz scales to a sixth of a frame, which would round
        // down to nothing; the result is raised to one.
        QTest::newRow("at least one frame") << pcmOf({7}) << 48000 << 1 << 8000 << 2 << pcmOf({7, 7});
        // The step between the two samples is 65535, more than 16 bits can hold, so interpolation
        // needs a wider type. The midpoint of -0.5 becomes 0.
        QTest::newRow("extremes") << pcmOf({-32768, 32767}) << 1 << 1 << 2 << 1
                                  << pcmOf({-32768, 0, 32767, 32767});
        // A stereo frame takes four bytes. With only three there is nothing to convert, and the
        // minimum of one frame does not apply.
        QTest::newRow("no whole frame")
            << QByteArray("\x01\x02\x03", 3) << 16000 << 2 << 48000 << 2 << QByteArray();
    }
    void conversion()
    {
        QFETCH(QByteArray, in);
        QFETCH(int, sourceRate);
        QFETCH(int, sourceChannels);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QTEST(VoiceFormat::convert(in, sourceRate, sourceChannels, rate, channels), "out");
    }

    void ownRecordingOnA48kStereoDevice()
    {
        const QByteArray in = VoiceFixtures::tonePcm(16000, 1, 16000);
        const QByteArray out = VoiceFormat::convert(in, 16000, 1, 48000, 2);
        // Three times the rate and twice the channels make the output six times as long.
        QCOMPARE(out.size(), in.size() * 3 * 2);
        // Steps through four-byte stereo frames and checks that left and right hold the same
        // sample.
        for (int i = 0; i < out.size(); i += 4)
            QCOMPARE(out.mid(i, 2), out.mid(i + 2, 2));
        // Interpolating and doubling the channels must leave the loudness as it was. A gain error
        // or misplaced samples would move the RMS.
        QVERIFY(qAbs(VoiceFixtures::rms(out) - VoiceFixtures::rms(in)) < 0.01);
    }
};

// The Q_OBJECT class is defined in this .cpp and not in a header, so its moc output has to be
// included below, after the class.
QTEST_MAIN(TestVoiceDecode)
#include "tst_voice_decode.moc"
