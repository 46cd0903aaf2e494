#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include "certificate.h"

// Abstract table of registered certificates (personal, root CA or intermediate CA). The
// front end supplies rowCount, columnCount and data; rows are filled from the active storage
// through queued register/deregister signals and searched by the session driver. Used only
// in the thread it lives in.
class certificatesModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit certificatesModel(QObject* parent = nullptr);
    ~certificatesModel() override;

    QList<sharedCertificate> getValidCertificatesList();
    QSet<sharedCertificate> findCertificatesByCommonName(const QString& aCommonName);
    QSet<sharedCertificate> findCertificatesByContainerPath(const QString& aPath);
    QSet<sharedCertificate> findCertificatesBySHA1(const QByteArray& aSha1);

signals:
    void certificateAddedToModel();

public slots:
    void registerCertificate(sharedCertificate aCertificate);
    void deregisterCertificate(sharedCertificate aCertificate);
    void onCertificateStateUpdated(certificate* aCertificate);
    void deleteCertificateByPath(QString aPath);

protected:
    QList<sharedCertificate> mCertificateRows;
    // (subject DER, issuer DER) -> how many registered certificates carry it; never erased.
    QMap<QPair<QByteArray, QByteArray>, unsigned int> mSubjectIssuerCounts;

private:
    void refreshRowsWithKey(const QPair<QByteArray, QByteArray>& aKey);
};
