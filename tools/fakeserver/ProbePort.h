#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QUdpSocket;

namespace fake {

// One UDP probe port of the fake server. It answers every PROBE_REQ with a PROBE_RESP
// naming the nonce and the address and port it saw the request come from, or the address
// and port a test chose instead, so that a test can produce each NAT class: two ports that
// report the same address and port, the same address with different ports, or different
// addresses. Every datagram is recorded.
//
// Only 127.0.0.0/8 is ever bound, reported or sent to: a test never makes traffic leave
// the machine. A NAT lab may also bind an address it allowed (LabAddresses.h) and then
// answers whoever reached it there.
class ProbePort : public QObject
{
    Q_OBJECT
public:
    struct Datagram
    {
        QByteArray bytes;
        QJsonObject json; // empty when the bytes are not a JSON object
        QHostAddress from;
        quint16 fromPort = 0;
        QString type() const { return json.value(QLatin1String("type")).toString(); }
    };

    explicit ProbePort(QObject* parent = nullptr);
    ~ProbePort() override;

    // Binds a 127.0.0.x address or an allowed lab address; port 0 picks a free port.
    // Anything else is refused.
    bool bind(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")), quint16 port = 0);
    QHostAddress address() const;
    quint16 port() const;

    // What the answers report instead of the observed sender. An address outside
    // 127.0.0.0/8 is refused (false) and nothing changes.
    bool setReportedAddress(const QHostAddress& address);
    void setReportedPort(int port);
    void clearReported();
    // Record requests but never answer them.
    void setSilent(bool silent) { m_silent = silent; }
    // Send each answer this many times (a repeated answer).
    void setAnswerCopies(int copies) { m_copies = copies < 1 ? 1 : copies; }

    QList<Datagram> received() const { return m_received; }
    QList<Datagram> receivedOfType(const QString& type) const;
    void clearReceived() { m_received.clear(); }
    // Spins the event loop until `count` datagrams of the type have arrived in total (since
    // the last clearReceived) or timeoutMs passes.
    bool waitForDatagrams(const QString& type, int count = 1, int timeoutMs = 5000);

    // Sends any JSON object from this port, e.g. a hand-made answer. Loopback only, unless
    // this port is bound to a lab address.
    bool sendTo(const QJsonObject& obj, const QHostAddress& to, quint16 port);
    // The PROBE_RESP this port gives for a request from `from`:`fromPort`.
    QJsonObject answerFor(const QString& nonce, const QHostAddress& from, quint16 fromPort) const;

    // The login reply's "mainUdp" object, and one element of its "assistNodes", naming
    // this port.
    QJsonObject asMainUdp() const;
    QJsonObject asAssistNode(const QString& name = QString()) const;

    // Called for every datagram after it was recorded and, for a PROBE_REQ, answered; later
    // server features (device heartbeats) hook in here.
    std::function<void(const Datagram&)> onDatagram;

Q_SIGNALS:
    void datagramReceived(const QString& type);

private:
    void onReadyRead();

    QUdpSocket* m_socket = nullptr;
    QList<Datagram> m_received;
    std::optional<QHostAddress> m_reportedAddress;
    std::optional<int> m_reportedPort;
    bool m_silent = false;
    int m_copies = 1;
};

} // namespace fake
