/*
 * Wraps one UDP socket that records what arrives and answers probe requests with the sender's
 * address or a chosen one. After bind(), arrivals are handled from the socket's readyRead signal,
 * so nothing is seen unless the event loop runs. Each datagram is recorded, then answered, then
 * given to the hook, then signalled. Sending goes through sendTo(), which checks the peer against
 * the bound address.
 */
#include "fakeserver/ProbePort.h"

#include "fakeserver/FakeServer.h"
#include "fakeserver/LabAddresses.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QThread>
#include <QUdpSocket>

namespace fake {

ProbePort::ProbePort(QObject* parent) : QObject(parent), m_socket(new QUdpSocket(this))
{
    // Keeps an application-wide proxy setting from applying to this socket.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QUdpSocket::readyRead, this, [this] { onReadyRead(); });
}

ProbePort::~ProbePort() = default;

bool ProbePort::bind(const QHostAddress& address, quint16 port)
{
    if (!mayServeOn(address))
        return false;
    return m_socket->bind(address, port);
}

QHostAddress ProbePort::address() const
{
    return m_socket->localAddress();
}

quint16 ProbePort::port() const
{
    return m_socket->localPort();
}

bool ProbePort::setReportedAddress(const QHostAddress& address)
{
    if (!isLoopbackV4(address))
        return false;
    m_reportedAddress = address;
    return true;
}

void ProbePort::setReportedPort(int port)
{
    m_reportedPort = port;
}

void ProbePort::clearReported()
{
    m_reportedAddress.reset();
    m_reportedPort.reset();
}

QList<ProbePort::Datagram> ProbePort::receivedOfType(const QString& type) const
{
    QList<Datagram> out;
    for (const Datagram& d : m_received) {
        if (d.type() == type)
            out.append(d);
    }
    return out;
}

bool ProbePort::waitForDatagrams(const QString& type, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Datagrams already recorded count, so this can return at once. With a timeout of 0 the count
    // is checked once and no events are processed.
    while (receivedOfType(type).size() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns immediately when nothing is pending, so the pause keeps the wait
        // from using a full core.
        QThread::msleep(1);
    }
    return true;
}

bool ProbePort::sendTo(const QJsonObject& obj, const QHostAddress& to, quint16 port)
{
    if (!mayTalkTo(address(), to))
        return false;
    const QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    // A failed write returns -1, which never equals the size and so gives false.
    return m_socket->writeDatagram(bytes, to, port) == bytes.size();
}

QJsonObject ProbePort::answerFor(const QString& nonce, const QHostAddress& from, quint16 fromPort) const
{
    QJsonObject resp;
    resp.insert(QLatin1String("type"), QStringLiteral("PROBE_RESP"));
    resp.insert(QLatin1String("nonce"), nonce);
    resp.insert(QLatin1String("observedIp"), (m_reportedAddress ? *m_reportedAddress : from).toString());
    resp.insert(QLatin1String("observedPort"), m_reportedPort ? *m_reportedPort : int(fromPort));
    return resp;
}

QJsonObject ProbePort::asMainUdp() const
{
    return QJsonObject{{QLatin1String("host"), address().toString()},
                       {QLatin1String("udpPort"), int(port())}};
}

QJsonObject ProbePort::asAssistNode(const QString& name) const
{
    QJsonObject node{{QLatin1String("host"), address().toString()}, {QLatin1String("udpPort"), int(port())}};
    if (!name.isEmpty())
        node.insert(QLatin1String("name"), name);
    return node;
}

void ProbePort::onReadyRead()
{
    // Reads until the socket is empty, since readyRead is not emitted again for datagrams left
    // pending.
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram dg = m_socket->receiveDatagram();
        if (!dg.isValid())
            break;
        Datagram d;
        d.bytes = dg.data();
        d.from = dg.senderAddress();
        d.fromPort = quint16(dg.senderPort());
        const QJsonDocument doc = QJsonDocument::fromJson(d.bytes);
        // Other bytes leave json empty, so type() is empty too; the datagram is still recorded and
        // passed on, but not answered.
        if (doc.isObject())
            d.json = doc.object();
        m_received.append(d);

        if (d.type() == QLatin1String("PROBE_REQ") && !m_silent) {
            const QJsonObject resp =
                answerFor(d.json.value(QLatin1String("nonce")).toString(), d.from, d.fromPort);
            for (int i = 0; i < m_copies; ++i)
                sendTo(resp, d.from, d.fromPort);
        }
        // Calling an unset std::function would throw.
        if (onDatagram)
            onDatagram(d);
        Q_EMIT datagramReceived(d.type());
    }
}

} // namespace fake
