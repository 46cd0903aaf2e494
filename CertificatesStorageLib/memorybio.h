#pragma once

#include <QByteArray>

#include <openssl/bio.h>

// What a memory BIO holds so far; empty when it holds nothing.
inline QByteArray memoryBioContents(BIO* aBio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(aBio, &data);
    if (length <= 0 || !data)
        return QByteArray();
    return QByteArray(data, int(length));
}
