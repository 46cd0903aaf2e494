#include "certificaterevocationlistsmodel.h"

#include "certificate.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

certificateRevocationListsModel::certificateRevocationListsModel(QObject* parent) : QAbstractTableModel(parent) {}

certificateRevocationListsModel::~certificateRevocationListsModel() = default;

void certificateRevocationListsModel::announceCrlsLoaded()
{
    mCrlsLoaded = true;
    emit crlsLoaded();
}

void certificateRevocationListsModel::registerCertificateRevocationList(sharedCRL aCRL)
{
    if (!aCRL)
        return;
    if (isCertificateDebugEnabled())
        qDebug().noquote() << QStringLiteral("Loading CRLx%1 in model").arg(quintptr(aCRL.data()), 0, 16);
    appendRow(aCRL);
}

// A new last row, whose state changes the model follows from now on.
void certificateRevocationListsModel::appendRow(const sharedCRL& aCRL)
{
    const int row = mCrlRows.size();
    beginInsertRows(QModelIndex(), row, row);
    mCrlRows.append(aCRL);
    endInsertRows();
    connect(aCRL.data(), &certificateRevocationList::certificateRevocationListStateUpdated, this,
            &certificateRevocationListsModel::onCrlStateUpdated);
}

void certificateRevocationListsModel::deregisterCertificateRevocationList(sharedCRL aCRL)
{
    for (int row = 0; row < mCrlRows.size();) {
        if (mCrlRows.at(row) != aCRL) {
            ++row;
            continue;
        }
        beginRemoveRows(QModelIndex(), row, row);
        mCrlRows.removeAt(row);
        endRemoveRows();
    }
}

void certificateRevocationListsModel::onCrlStateUpdated(certificateRevocationList* aCrl)
{
    int row = 0;
    while (row < mCrlRows.size() && mCrlRows.at(row).data() != aCrl)
        ++row;
    if (row == mCrlRows.size())
        return;

    emit dataChanged(index(row, 0), index(row, 1), {});
    if (aCrl->mNotifyFlags & 0x01)
        emit crlStateChanged(aCrl);
    if (mCrlsLoaded)
        return;
    for (const sharedCRL& crl : std::as_const(mCrlRows)) {
        if (crl->mState != certificateRevocationList::StateExpired
            && crl->mState != certificateRevocationList::StateFailed
            && crl->mState != certificateRevocationList::StateValid)
            return;
    }
    qDebug().noquote() << QStringLiteral("All local CRL successfully loaded");
    announceCrlsLoaded();
}

bool certificateRevocationListsModel::loadCRLsFromPath(QString aPath)
{
    static const QString filePrefix = QStringLiteral("file://");
    if (!aPath.startsWith(filePrefix, Qt::CaseSensitive)) {
        announceCrlsLoaded();
        return true;
    }

    const QString fileName = aPath.mid(filePrefix.size());
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (isCertificateDebugEnabled())
            qCritical().noquote() << (QStringLiteral("Unable to open CRL file (") + fileName + QStringLiteral(").\n"));
        announceCrlsLoaded();
        return false;
    }

    QList<QByteArray> blocks;
    QByteArray block;
    bool inBlock = false;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        const QByteArray latin1 = QString::fromUtf8(line).toLatin1();
        if (!inBlock) {
            if (!latin1.startsWith("-----BEGIN X509 CRL-----"))
                continue;
            inBlock = true;
            block.clear();
        }
        block += latin1 + '\n';
        if (latin1.startsWith("-----END X509 CRL-----")) {
            blocks.append(block);
            inBlock = false;
        }
    }
    if (inBlock)
        blocks.append(block);
    file.close();

    if (blocks.isEmpty()) {
        announceCrlsLoaded();
        return true;
    }

    // Every block becomes a row before any is loaded: a block that fails reaches its final
    // state at once, and must not let the model report the bundle loaded while later blocks
    // are not even rows yet.
    QList<sharedCRL> created;
    for (int i = 0; i < blocks.size(); ++i) {
        sharedCRL crl(new certificateRevocationList(nullptr));
        crl->mNotifyFlags = 0;
        crl->mOrigin = aPath;
        appendRow(crl);
        created.append(crl);
    }
    for (int i = 0; i < blocks.size(); ++i) {
        if (!created.at(i)->loadFromPEM(blocks[i]) && isCertificateDebugEnabled())
            qCritical().noquote() << QStringLiteral("Loading of CRL in PEM form failed.\n");
    }
    return true;
}

void certificateRevocationListsModel::loadCrls()
{
    const QString path = QStringLiteral("file://") + QCoreApplication::applicationDirPath() + QStringLiteral("/crl-bundle.crl");
    if (!loadCRLsFromPath(path)) {
        if (isCertificateDebugEnabled())
            qCritical().noquote() << QStringLiteral("Local CRLs file can't be read.\n");
    } else if (isCertificateDebugEnabled()) {
        qDebug().noquote() << QStringLiteral("Local CRLs file read.\n");
    }
}
