#pragma once

// A position feed for Qt Positioning's NMEA plug-in: a loopback server
// that sends every peer a GPRMC fix at one place every 100 ms.
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVariantMap>

#include <cmath>

namespace kalo::app::testing {

class NmeaFeed {
 public:
  NmeaFeed(double lat, double lon) {
    listening_ = server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* peer = server_.nextPendingConnection()) {
        ++connections;
        peers_ << peer;
      }
    });
    const QByteArray where =
        angle(std::abs(lat), 2) + (lat < 0 ? ",S," : ",N,") + angle(std::abs(lon), 3) + (lon < 0 ? ",W" : ",E");
    QObject::connect(&timer_, &QTimer::timeout, [this, where] {
      const QDateTime now = QDateTime::currentDateTimeUtc();
      const QByteArray time = now.toString(QStringLiteral("hhmmss.zzz")).left(9).toLatin1();
      const QByteArray date = now.toString(QStringLiteral("ddMMyy")).toLatin1();
      const QByteArray sentence = nmea("GPRMC," + time + ",A," + where + ",0.0,0.0," + date + ",,,A");
      for (const QPointer<QTcpSocket>& peer : peers_) {
        if (peer) peer->write(sentence);
      }
    });
    timer_.start(100);
  }

  bool listening() const { return listening_; }
  // The plug-in's parameters that read this feed.
  QVariantMap parameters() const {
    return {{QStringLiteral("nmea.source"), QStringLiteral("socket://127.0.0.1:%1").arg(server_.serverPort())}};
  }
  int connections = 0;

  // A sentence with its checksum.
  static QByteArray nmea(const QByteArray& body) {
    char sum = 0;
    for (const char c : body) sum = char(sum ^ c);
    return "$" + body + "*" + QByteArray::number(quint8(sum), 16).rightJustified(2, '0').toUpper() + "\r\n";
  }

 private:
  // Degrees as NMEA writes them: whole degrees (`digits` wide), then minutes.
  static QByteArray angle(double degrees, int digits) {
    const int whole = int(degrees);
    return QByteArray::number(whole).rightJustified(digits, '0') +
           QByteArray::number((degrees - whole) * 60, 'f', 4).rightJustified(7, '0');
  }

  QTcpServer server_;
  QTimer timer_;
  QList<QPointer<QTcpSocket>> peers_;
  bool listening_ = false;
};

}  // namespace kalo::app::testing
