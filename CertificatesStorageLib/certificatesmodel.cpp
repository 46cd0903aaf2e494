#include "certificatesmodel.h"

#include <QCryptographicHash>

certificatesModel::certificatesModel(QObject* parent) : QAbstractTableModel(parent) {}

certificatesModel::~certificatesModel() = default;

static QPair<QByteArray, QByteArray> identityOf(const certificate* aCertificate)
{
    return qMakePair(aCertificate->mSubjectDer, aCertificate->mIssuerDer);
}

void certificatesModel::refreshRowsWithKey(const QPair<QByteArray, QByteArray>& aKey)
{
    const int lastColumn = columnCount(QModelIndex()) - 1;
    for (int row = 0; row < mCertificateRows.size(); ++row) {
        if (identityOf(mCertificateRows.at(row).data()) == aKey)
            emit dataChanged(index(row, 0), index(row, lastColumn), {});
    }
}

void certificatesModel::registerCertificate(sharedCertificate aCertificate)
{
    if (!aCertificate)
        return;
    if (isCertificateDebugEnabled())
        qDebug().noquote() << QStringLiteral("Loading CRTx%1 in model").arg(quintptr(aCertificate.data()), 0, 16);

    const int row = mCertificateRows.size();
    beginInsertRows(QModelIndex(), row, row);
    mCertificateRows.append(aCertificate);
    endInsertRows();

    connect(aCertificate.data(), &certificate::certificateStateUpdated, this,
            &certificatesModel::onCertificateStateUpdated);

    const QPair<QByteArray, QByteArray> key = identityOf(aCertificate.data());
    auto count = mSubjectIssuerCounts.find(key);
    if (count == mSubjectIssuerCounts.end()) {
        mSubjectIssuerCounts.insert(key, 1);
        return;
    }
    // The rows of a shared identity are shown differently from a lone one: refresh them when
    // the identity stops being unique.
    if (++count.value() == 2)
        refreshRowsWithKey(key);
}

void certificatesModel::deregisterCertificate(sharedCertificate aCertificate)
{
    if (!aCertificate)
        return;
    const QPair<QByteArray, QByteArray> key = identityOf(aCertificate.data());
    for (int row = 0; row < mCertificateRows.size();) {
        if (mCertificateRows.at(row) != aCertificate) {
            ++row;
            continue;
        }
        beginRemoveRows(QModelIndex(), row, row);
        mCertificateRows.removeAt(row);
        endRemoveRows();
        auto count = mSubjectIssuerCounts.find(key);
        if (count != mSubjectIssuerCounts.end() && count.value() > 0 && --count.value() == 1)
            refreshRowsWithKey(key);
    }
}

void certificatesModel::onCertificateStateUpdated(certificate* aCertificate)
{
    for (int row = 0; row < mCertificateRows.size(); ++row) {
        if (mCertificateRows.at(row).data() != aCertificate)
            continue;
        emit dataChanged(index(row, 0), index(row, 2), {});
        if (aCertificate->mState == certificate::StateNull || aCertificate->mState == certificate::StateValid)
            emit certificateAddedToModel();
        return;
    }
}

void certificatesModel::deleteCertificateByPath(QString aPath)
{
    for (int row = 0; row < mCertificateRows.size();) {
        if (mCertificateRows.at(row)->mOrigin != aPath) {
            ++row;
            continue;
        }
        beginRemoveRows(QModelIndex(), row, row);
        mCertificateRows.removeAt(row);
        endRemoveRows();
    }
}

namespace {

template <typename Test>
QSet<sharedCertificate> rowsWhere(const QList<sharedCertificate>& aRows, Test aTest)
{
    QSet<sharedCertificate> found;
    for (const sharedCertificate& row : aRows) {
        if (aTest(row))
            found.insert(row);
    }
    return found;
}

} // namespace

QList<sharedCertificate> certificatesModel::getValidCertificatesList()
{
    QList<sharedCertificate> valid;
    for (const sharedCertificate& row : std::as_const(mCertificateRows)) {
        if (row->mState == certificate::StateValid)
            valid.append(row);
    }
    return valid;
}

QSet<sharedCertificate> certificatesModel::findCertificatesByCommonName(const QString& aCommonName)
{
    return rowsWhere(mCertificateRows, [&](const sharedCertificate& aRow) {
        return aRow->subjectInfo(QSslCertificate::CommonName).contains(aCommonName, Qt::CaseSensitive);
    });
}

QSet<sharedCertificate> certificatesModel::findCertificatesByContainerPath(const QString& aPath)
{
    return rowsWhere(mCertificateRows, [&](const sharedCertificate& aRow) {
        return aRow->mContainerTextName == aPath || QString::fromUtf8(aRow->mContainerName) == aPath;
    });
}

QSet<sharedCertificate> certificatesModel::findCertificatesBySHA1(const QByteArray& aSha1)
{
    return rowsWhere(mCertificateRows, [&](const sharedCertificate& aRow) {
        return aRow->digest(QCryptographicHash::Sha1) == aSha1;
    });
}
