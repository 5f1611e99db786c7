#pragma once

#include <QString>

// The folder downloads land in, from the stored "downloadDir" value. A blank value means the
// default "downloads"; a relative value is taken inside the user's download location so the
// folder does not depend on where the program was started from. Always absolute and clean.
QString resolveDownloadDir(const QString& stored);
