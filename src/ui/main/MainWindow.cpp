/*
 * Builds the main window's two pages and keeps the device rows, session badge and relay notes in
 * step with the engine and the server. The constructor makes the widgets first, then the notifier
 * and timer, and connects signals last, since the handlers use them. Each device row stores its
 * facts under item roles, and updateDeviceListMarks() turns those into text, so a change goes into
 * a role first and is then drawn. Login starts the engine and loads the lists; logout empties them
 * and raises a generation count that voids late device replies. The engine may be null, so its
 * uses are guarded.
 */
#include "ui/main/MainWindow.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "p2p/P2pEngine.h"
#include "transfer/VideoStreamServer.h"
#include "ui/chat/ChatPanel.h"
#include "ui/kit/AppNotifier.h"
#include "ui/kit/Widgets.h"
#include "ui/main/FriendUnreadDelegate.h"
#include "ui/main/RowText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QJsonValue>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

using UiKit::button;
using UiKit::buttonRow;
using UiKit::label;

constexpr int kIncomingPollMs = 30000;
constexpr int kShareTreeMinHeight = 190;

QFrame* card(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setObjectName(QStringLiteral("Card"));
    return f;
}

// Both pages build their share tree here, so the four columns have the same order on either side:
// name, type, size, path. The path comes last and takes the spare width. ExtendedSelection lets
// the user pick several entries with Ctrl or Shift.
QTreeWidget* shareTree(QWidget* parent, int firstColumnWidth)
{
    auto* t = new QTreeWidget(parent);
    t->setHeaderLabels(
        {QStringLiteral("名称"), QStringLiteral("类型"), QStringLiteral("大小"), QStringLiteral("路径")});
    t->header()->setStretchLastSection(true);
    t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    t->setAlternatingRowColors(true);
    t->setColumnWidth(0, firstColumnWidth);
    return t;
}

// The object name switches off the sheet's usual item padding and hover look, leaving the look to
// the row widgets. The list takes neither selection nor focus, and 100 pixels is the floor it
// shrinks to when the share tree above needs the room.
QListWidget* downloadList(QWidget* parent)
{
    auto* l = new QListWidget(parent);
    l->setObjectName(QStringLiteral("DownloadTaskList"));
    l->setMinimumHeight(100);
    l->setAlternatingRowColors(false);
    l->setSelectionMode(QAbstractItemView::NoSelection);
    l->setFocusPolicy(Qt::NoFocus);
    l->setSpacing(4);
    return l;
}

QString trimmedDeviceName()
{
    return QSettings().value(QStringLiteral("deviceName")).toString().trimmed();
}

} // namespace

// --- logging-in box ------------------------------------------------------------------------

LoggingInBox::LoggingInBox() : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Kestrune"));
    // Modal to the whole application, and the flags above leave a title bar without a close
    // button: the user waits until finish() is called.
    setWindowModality(Qt::ApplicationModal);
    // A sheet set on the widget itself beats the application's where both have a rule, so this box
    // has the same light look under either theme.
    setStyleSheet(QStringLiteral("QDialog { background: #f4f1ea; }QLabel { color: #1c1c1e; font-size: 16px; "
                                 "background: transparent; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    auto* text = new QLabel(QStringLiteral("正在登录…"), this);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    setFixedSize(320, 140);
}

// The flag goes up before accept(), so reject() and closeEvent() no longer hold the box open from
// here on.
void LoggingInBox::finish()
{
    finished = true;
    accept();
}

// Escape ends up here; before finish() it has no effect. closeEvent() does the same for a close
// request from the window system, such as Alt+F4.
void LoggingInBox::reject()
{
    if (finished)
        QDialog::reject();
}

void LoggingInBox::closeEvent(QCloseEvent* event)
{
    if (!finished)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

// --- construction --------------------------------------------------------------------------

MainWindow::MainWindow(ApiClient* api, P2pEngine* engine, QWidget* parent)
    : QMainWindow(parent), api(api), engine(engine)
{
    monotonicClock.start();
    prefs = LocalPrefs::load();
    if (engine)
        engine->setLocalPrefs(prefs);

    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    resize(1180, 760);

    buildUi();

    notifier = new AppNotifier(this, this);
    incomingPollTimer = new QTimer(this);
    incomingPollTimer->setInterval(kIncomingPollMs);
    incomingPollTimer->setSingleShot(false);

    // Last, because adding the first tab in buildUi() already makes a QTabWidget emit
    // currentChanged. Connected earlier, onMainTabChanged() would run while the window is half
    // built and before the notifier exists.
    connectSignals();
}

MainWindow::~MainWindow()
{
    // Done here, ahead of the member and child clean-up that follows a destructor body. Deleting a
    // null pointer does nothing, so a window without a video server needs no test.
    delete videoServer.data();
}

void MainWindow::buildUi()
{
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(buildTopBar());

    auto* body = new QWidget(central);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(24, 8, 24, 16);
    bodyLayout->setSpacing(12);

    mainTabs = new QTabWidget(body);
    mainTabs->setObjectName(QStringLiteral("MainTabs"));
    // The order of the two addTab calls is the meaning of the index: 0 is the device page, 1 the
    // friends page. isChatViewActive(), onMainTabChanged() and onDeviceSelectionChanged() compare
    // against these numbers, so a tab put in between needs changes there as well.
    mainTabs->addTab(buildDevicesPage(), QStringLiteral("我的终端"));
    mainTabs->addTab(buildFriendsPage(), QStringLiteral("好友"));
    bodyLayout->addWidget(mainTabs, 1);

    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(16);
    statusLabel = label(QStringLiteral("就绪"), body, "StatusBar");
    statusRow->addWidget(statusLabel, 1);
    connectedCountLabel = label(QStringLiteral("已连接 0"), body, "StatusBar");
    connectedCountLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusRow->addWidget(connectedCountLabel, 0, Qt::AlignRight);
    bodyLayout->addLayout(statusRow);

    v->addWidget(body, 1);
    setCentralWidget(central);
}

QWidget* MainWindow::buildTopBar()
{
    auto* top = new QWidget;
    top->setObjectName(QStringLiteral("TopNav"));
    top->setAttribute(Qt::WA_StyledBackground, true);
    auto* h = new QHBoxLayout(top);
    h->setContentsMargins(24, 12, 24, 12);
    h->setSpacing(12);
    // The style sheet's min-height is a fixed floor that wins over what the bar's contents
    // need, so a short window cut the settings button; the layout sets the floor instead.
    h->setSizeConstraint(QLayout::SetMinimumSize);

    auto* logo = new QLabel(top);
    logo->setPixmap(
        QPixmap(QStringLiteral(":/logo.png")).scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    h->addWidget(logo);

    const QString name = trimmedDeviceName();
    brandLabel = label(name.isEmpty() ? QStringLiteral("Velotrop") : name, top, "BrandMark");
    h->addWidget(brandLabel);

    sessionBadge = label(QStringLiteral("未登录"), top, "StatusBadge");
    // The sheet picks the badge colours by this property: "on" and "relay" have rules of their
    // own, "idle" has none and gets the plain badge look.
    sessionBadge->setProperty("state", QStringLiteral("idle"));
    h->addWidget(sessionBadge);
    h->addStretch(1);

    settingsButton = button(QStringLiteral("设置"), top, "TertiaryButton");
    h->addWidget(settingsButton);
    return top;
}

QWidget* MainWindow::buildDevicesPage()
{
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 8, 0, 0);

    auto* splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setChildrenCollapsible(false);

    QFrame* devices = card(splitter);
    auto* dv = new QVBoxLayout(devices);
    dv->setContentsMargins(16, 16, 16, 16);
    dv->setSpacing(12);
    dv->addWidget(label(QStringLiteral("我的终端"), devices, "SectionTitle"));
    dv->addWidget(label(QStringLiteral("本账号绑定的终端，可浏览共享目录"), devices, "MutedLabel"));
    deviceList = new QListWidget(devices);
    deviceList->setContextMenuPolicy(Qt::CustomContextMenu);
    deviceList->setAlternatingRowColors(true);
    // A narrow card cuts a row's name, never its state behind a horizontal scroll bar.
    deviceList->setItemDelegate(new RowTextDelegate(DeviceRole::Name, deviceList));
    dv->addWidget(deviceList, 1);
    auto* refresh = button(QStringLiteral("刷新"), devices);
    connectButton = button(QStringLiteral("连接"), devices, "PrimaryButton");
    auto* disconnectButton = button(QStringLiteral("断开"), devices);
    deleteDeviceButton = button(QStringLiteral("删除"), devices, "DangerButton");
    deleteDeviceButton->setEnabled(false);
    dv->addLayout(buttonRow({refresh, connectButton, disconnectButton, deleteDeviceButton}));

    QFrame* shares = card(splitter);
    auto* sv = new QVBoxLayout(shares);
    sv->setContentsMargins(16, 16, 16, 16);
    sv->setSpacing(12);
    sv->addWidget(label(QStringLiteral("共享目录"), shares, "SectionTitle"));
    myRelayNote = label(QStringLiteral("当前通过服务器中转，速度较慢"), shares, "RelayNote");
    myRelayNote->hide();
    sv->addWidget(myRelayNote);
    myShareTree = shareTree(shares, 220);
    // Enough for the header and three rows: at the window's smallest size the tree keeps
    // showing files and the download list below gives way first.
    myShareTree->setMinimumHeight(kShareTreeMinHeight);
    sv->addWidget(myShareTree, 1);
    auto* refreshSharesButton = button(QStringLiteral("刷新共享"), shares);
    auto* download = button(QStringLiteral("下载"), shares);
    auto* open = button(QStringLiteral("打开 / 播放"), shares, "PrimaryButton");
    sv->addLayout(buttonRow({refreshSharesButton, download, open}));
    sv->addWidget(label(QStringLiteral("下载任务"), shares, "MutedLabel"));
    myDownloadList = downloadList(shares);
    sv->addWidget(myDownloadList);

    splitter->addWidget(devices);
    splitter->addWidget(shares);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 5);
    v->addWidget(splitter, 1);

    connect(refresh, &QPushButton::clicked, this, &MainWindow::refreshDevices);
    connect(connectButton, &QPushButton::clicked, this, &MainWindow::connectSelected);
    connect(disconnectButton, &QPushButton::clicked, this, &MainWindow::onDisconnectClicked);
    connect(deleteDeviceButton, &QPushButton::clicked, this, &MainWindow::deleteSelectedDevice);
    // activeShareTree() returns the tree named by shareSide, so each button sets it before the
    // shared action runs. Without that, a click here after work on the friends page would find the
    // friend's side still in force.
    connect(refreshSharesButton, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("mine");
        refreshShares();
    });
    connect(download, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("mine");
        downloadSelected(false);
    });
    connect(open, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("mine");
        downloadSelected(true);
    });
    return page;
}

QWidget* MainWindow::buildFriendsPage()
{
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 8, 0, 0);

    auto* splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setChildrenCollapsible(false);

    QFrame* friends = card(splitter);
    auto* fv = new QVBoxLayout(friends);
    fv->setContentsMargins(16, 16, 16, 16);
    fv->setSpacing(12);
    fv->addWidget(label(QStringLiteral("好友"), friends, "SectionTitle"));
    QLabel* friendsNote =
        label(QStringLiteral("展开好友查看终端；可设置备注 / 标签 / 删除"), friends, "MutedLabel");
    // The card keeps its 280 px share of the splitter: the note wraps instead of widening it.
    friendsNote->setWordWrap(true);
    fv->addWidget(friendsNote);
    // Two short rows each: one row of all four (or five) buttons would widen the card past
    // its share of the splitter.
    auto* refresh = button(QStringLiteral("刷新"), friends);
    auto* add = button(QStringLiteral("添加好友"), friends);
    incomingButton = button(QStringLiteral("待确认"), friends);
    auto* manage = button(QStringLiteral("管理"), friends);
    fv->addLayout(buttonRow({refresh, add}));
    fv->addLayout(buttonRow({incomingButton, manage}));
    friendTree = new QTreeWidget(friends);
    friendTree->setHeaderHidden(true);
    friendTree->setAnimated(true);
    friendTree->setIndentation(18);
    // A double click has its own handler, onFriendTreeDoubleClicked(). With Qt's default it would
    // also fold or unfold the friend row.
    friendTree->setExpandsOnDoubleClick(false);
    friendTree->setItemDelegate(new FriendUnreadDelegate(friendTree));
    friendTree->setIconSize(QSize(24, 24));
    // A long title gives way in the middle, so a friend's tags stay in view; device rows cut
    // their name before their state (the delegate).
    friendTree->setTextElideMode(Qt::ElideMiddle);
    friendTree->setMinimumHeight(120);
    fv->addWidget(friendTree, 1);
    connectFriendButton = button(QStringLiteral("连接终端"), friends, "PrimaryButton");
    auto* disconnectButton = button(QStringLiteral("断开"), friends);
    auto* remark = button(QStringLiteral("备注"), friends);
    auto* tags = button(QStringLiteral("标签"), friends);
    auto* remove = button(QStringLiteral("删除好友"), friends, "DangerButton");
    fv->addLayout(buttonRow({connectFriendButton, disconnectButton}));
    fv->addLayout(buttonRow({remark, tags, remove}));

    QFrame* content = card(splitter);
    auto* cv = new QVBoxLayout(content);
    cv->setContentsMargins(8, 8, 8, 8);
    cv->setSpacing(0);
    friendContentTabs = new QTabWidget(content);
    friendContentTabs->setObjectName(QStringLiteral("FriendContentTabs"));

    auto* chatPage = new QWidget;
    auto* chatLayout = new QVBoxLayout(chatPage);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    chatLayout->setSpacing(0);
    chatLayout->addWidget(buildChatView());
    // The chat has to stay the first tab: isChatViewActive() takes index 0 for the chat view.
    friendContentTabs->addTab(chatPage, QStringLiteral("聊天"));

    auto* sharePage = new QWidget;
    auto* sv = new QVBoxLayout(sharePage);
    sv->setContentsMargins(16, 16, 16, 16);
    sv->setSpacing(12);
    sv->addWidget(label(QStringLiteral("连接好友终端后可浏览其共享目录"), sharePage, "MutedLabel"));
    friendRelayNote = label(QStringLiteral("当前通过服务器中转，速度较慢"), sharePage, "RelayNote");
    friendRelayNote->hide();
    sv->addWidget(friendRelayNote);
    friendShareTree = shareTree(sharePage, 180);
    // Room for the header and two rows: at the window's smallest size a friend's files stay in
    // view and the download list below gives way to its floor, without the window growing.
    friendShareTree->setMinimumHeight(145);
    sv->addWidget(friendShareTree, 1);
    auto* refreshSharesButton = button(QStringLiteral("刷新共享"), sharePage);
    auto* download = button(QStringLiteral("下载"), sharePage);
    auto* open = button(QStringLiteral("打开 / 播放"), sharePage, "PrimaryButton");
    sv->addLayout(buttonRow({refreshSharesButton, download, open}));
    sv->addWidget(label(QStringLiteral("下载任务"), sharePage, "MutedLabel"));
    friendDownloadList = downloadList(sharePage);
    sv->addWidget(friendDownloadList);
    friendContentTabs->addTab(sharePage, QStringLiteral("共享"));
    cv->addWidget(friendContentTabs);

    splitter->addWidget(friends);
    splitter->addWidget(content);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 5);
    // Stretch factors only share out spare width, so the starting widths are set here. QSplitter
    // reads them as proportions when the total differs: 280 to 720 gives the friends card about 28
    // percent.
    splitter->setSizes({280, 720});
    v->addWidget(splitter, 1);

    connect(refresh, &QPushButton::clicked, this, &MainWindow::refreshFriendsTree);
    connect(add, &QPushButton::clicked, this, &MainWindow::openAddFriend);
    connect(incomingButton, &QPushButton::clicked, this, &MainWindow::openIncomingFriends);
    connect(manage, &QPushButton::clicked, this, &MainWindow::openFriendManager);
    connect(remark, &QPushButton::clicked, this, &MainWindow::editSelectedFriendRemark);
    connect(tags, &QPushButton::clicked, this, &MainWindow::editSelectedFriendTags);
    connect(remove, &QPushButton::clicked, this, &MainWindow::deleteSelectedFriend);
    connect(connectFriendButton, &QPushButton::clicked, this, &MainWindow::connectFriendDevice);
    connect(friendTree, &QTreeWidget::itemExpanded, this, &MainWindow::onFriendItemExpanded);
    // A friend who just wrote moves up once the message has been marked.
    if (chatPanel)
        connect(chatPanel, &ChatPanel::incomingMessage, this, &MainWindow::sortFriendTreeByInbox,
                Qt::QueuedConnection);
    connect(disconnectButton, &QPushButton::clicked, this, &MainWindow::onDisconnectClicked);
    connect(refreshSharesButton, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("friend");
        refreshShares();
    });
    connect(download, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("friend");
        downloadSelected(false);
    });
    connect(open, &QPushButton::clicked, this, [this] {
        shareSide = QStringLiteral("friend");
        downloadSelected(true);
    });
    return page;
}

void MainWindow::connectSignals()
{
    connect(settingsButton, &QPushButton::clicked, this, &MainWindow::openSettings);
    connect(deviceList, &QListWidget::currentItemChanged, this, [this] { onDeviceSelectionChanged(); });
    connect(deviceList, &QListWidget::customContextMenuRequested, this, &MainWindow::onDeviceContextMenu);
    connect(deviceList, &QListWidget::itemDoubleClicked, this, [this] { connectSelected(); });
    connect(friendTree, &QTreeWidget::itemSelectionChanged, this, &MainWindow::onFriendTreeSelectionChanged);
    connect(friendTree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::onFriendTreeDoubleClicked);
    // The friend rows' lazy device load hooks in here with the friend tree.
    connect(myShareTree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { onShareItemExpanded(QStringLiteral("mine"), item); });
    // The side is handed over with the item instead of being read from shareSide, which may still
    // name the other page when a folder is opened.
    connect(friendShareTree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { onShareItemExpanded(QStringLiteral("friend"), item); });
    if (engine) {
        connect(engine, &P2pEngine::status, this, &MainWindow::onEngineStatus);
        connect(engine, &P2pEngine::shareListReadyFrom, this, &MainWindow::onShareListFrom);
        connect(engine, &P2pEngine::localPresenceChanged, this, &MainWindow::onPresenceChanged);
        connect(engine, &P2pEngine::sessionStateChanged, this, &MainWindow::onSessionStateChanged);
    }
    if (engine) {
        connect(engine, &P2pEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
        connect(engine, &P2pEngine::downloadFinished, this, &MainWindow::onDownloadFinished);
        connect(engine, &P2pEngine::downloadFailed, this, &MainWindow::onDownloadFailed);
        connect(engine, &P2pEngine::downloadCancelled, this, &MainWindow::onDownloadCancelled);
        connect(engine, &P2pEngine::downloadPaused, this, &MainWindow::onDownloadPaused);
    }
    connect(incomingPollTimer, &QTimer::timeout, this, &MainWindow::pollIncomingFriends);
    connect(mainTabs, &QTabWidget::currentChanged, this, &MainWindow::onMainTabChanged);
    connect(friendContentTabs, &QTabWidget::currentChanged, this, &MainWindow::onContentTabChanged);
    connectChatView();
}

// --- shell ---------------------------------------------------------------------------------

void MainWindow::setStatus(const QString& text)
{
    statusLabel->setText(text);
    statusLog.append(text);
    // The log holds the latest 16 texts: the 17th pushes the oldest one out.
    if (statusLog.size() > 16)
        statusLog.removeFirst();
}

// True only when the user can be looking at the chat: the window is active, the friends page (1)
// is up and its chat tab (0) is in front. The callers use it to decide whether to acknowledge the
// open chat.
bool MainWindow::isChatViewActive() const
{
    return isActiveWindow() && mainTabs->currentIndex() == 1 && friendContentTabs->currentIndex() == 0;
}

QTreeWidget* MainWindow::activeShareTree() const
{
    return shareSide == QLatin1String("friend") ? friendShareTree : myShareTree;
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Put off until control is back in the event loop, so the refresh runs after the window has
    // finished its show handling. With the notifier as context object, the call is dropped if the
    // notifier is gone by then.
    QTimer::singleShot(0, notifier, &AppNotifier::refresh);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The type test matters: this method also gets title changes, and the constructor sets the
    // title before buildUi() has made the tabs that isChatViewActive() reads. Coming back to the
    // window with the chat open counts as seeing it, hence the acknowledgement.
    if (event->type() == QEvent::ActivationChange && isChatViewActive())
        acknowledgeOpenChat(openChatFriend());
}

void MainWindow::onMainTabChanged(int index)
{
    // Acknowledge first, then update the labels, so they are worked out from the state after the
    // acknowledgement. The same order holds in onContentTabChanged().
    if (isChatViewActive())
        acknowledgeOpenChat(openChatFriend());
    updateNotificationLabels();
    if (index == 1)
        syncChatSessionForFriendSelection();
}

void MainWindow::onContentTabChanged(int)
{
    if (isChatViewActive())
        acknowledgeOpenChat(openChatFriend());
    updateNotificationLabels();
}

// Both pages' disconnect buttons lead here, whatever is selected. The marks, badge and chat panel
// are brought up to date directly, and the status text is set last so that it is the one left
// standing.
void MainWindow::onDisconnectClicked()
{
    if (videoServer)
        videoServer->stop();
    if (engine)
        engine->disconnectPeer(QString());
    clearShareTrees();
    if (chatPanel) {
        chatPanel->setChatNote(QString());
        chatPanel->setSessionActive(false, QString(), QString());
    }
    updateDeviceListMarks();
    updateFriendTreeMarks();
    updateSessionBadge();
    setStatus(QStringLiteral("已断开连接"));
}

void MainWindow::onDeviceContextMenu(const QPoint& pos)
{
    QListWidgetItem* item = deviceList->itemAt(pos);
    if (!item)
        return;
    // deleteSelectedDevice() takes no argument, so the clicked row has to become the current one
    // before the menu can offer deletion. If it was not current already, this also fires
    // onDeviceSelectionChanged().
    deviceList->setCurrentItem(item);
    // The same rule as for the delete button: only another device that is offline can be removed.
    if (item->data(DeviceRole::Own).toBool() || item->data(DeviceRole::Online).toBool())
        return;
    QMenu menu(this);
    QAction* remove = menu.addAction(QStringLiteral("删除终端"));
    QPointer<MainWindow> self(this);
    QAction* chosen = menu.exec(deviceList->viewport()->mapToGlobal(pos));
    if (self && chosen == remove)
        deleteSelectedDevice();
}

// --- login hand-off and logout ---------------------------------------------------------

void MainWindow::onLoggedIn(const QJsonObject& loginData)
{
    setStatus(QStringLiteral("已登录"));
    const QString name = trimmedDeviceName();
    if (!name.isEmpty())
        brandLabel->setText(name);
    const qint64 userId = JsonUtil::toWholeInt64(loginData.value(QStringLiteral("userId")));
    // A value of zero or less leaves ownUserId as it is and does not reach the chat panel.
    if (userId > 0) {
        ownUserId = userId;
        if (chatPanel)
            chatPanel->setOwnerUserId(userId);
    }

    if (engine) {
        LoggingInBox box;
        connect(engine, &P2pEngine::onlineStarted, &box, &LoggingInBox::finish);
        engine->startOnline(loginData);
        // Waits in an event loop of its own, so engine events still arrive while this method
        // stands still. The refreshes below start only once the box has closed; without an engine
        // they start at once.
        box.exec();
    }

    updateSessionBadge();
    refreshDevices();
    refreshFriendsTree();
    pollIncomingFriends();
    incomingPollTimer->start();
}

void MainWindow::resetForLogout()
{
    // refreshDevices() remembers the count each request was sent under. A device list asked for
    // under 4 and answered after this step to 5 is dropped there, so the old account's devices do
    // not get into the new one's list.
    ++accountGeneration;
    // Dialogs of the old account (settings, friends, message boxes) go before the login
    // dialog shows; their own loops end once the re-login returns.
    for (QDialog* d : findChildren<QDialog*>()) {
        if (d->isVisible())
            d->reject();
    }
    // clear() would otherwise report a new current item and run onDeviceSelectionChanged() in the
    // middle of the reset. Only the widget's own signals are blocked; those of its model still go
    // through, so the view redraws.
    deviceList->blockSignals(true);
    deviceList->clear();
    deviceList->blockSignals(false);
    friendTree->blockSignals(true);
    friendTree->clear();
    friendTree->blockSignals(false);
    ++friendTreeGeneration;
    friendDeviceToReselect.clear();
    friendToSelect = 0;
    statusAfterFriendList.clear();
    noticeLog.clear();
    clearShareTrees();
    shareRequests.clear();
    downloadOrigins.clear();
    ++videoRequestSeq; // a size probe still on its way starts nothing
    videoProbeKey.clear();
    stopVideoServer();
    myDownloadList->clear();
    friendDownloadList->clear();
    progressStampMs.clear();
    progressPercent.clear();
    deleteDeviceButton->setEnabled(false);
    myRelayNote->hide();
    friendRelayNote->hide();

    lastIncomingCount = 0;
    incomingCountKnown = false;
    incomingButton->setText(QStringLiteral("待确认"));
    notifier->setFriendRequestCount(0);
    notifier->clearChatUnread();
    updateNotificationLabels();

    ownUserId = 0;
    chatFriendUserId = 0;
    if (chatPanel)
        chatPanel->forgetAccount();
    shareSide = QStringLiteral("mine");
    // Badge and count are written directly. updateSessionBadge() would ask api and engine, and
    // show whatever they still hold at this point.
    connectedCountLabel->setText(QStringLiteral("已连接 0"));
    sessionBadge->setText(QStringLiteral("未登录"));
    if (sessionBadge->property("state").toString() != QLatin1String("idle")) {
        sessionBadge->setProperty("state", QStringLiteral("idle"));
        sessionBadge->style()->unpolish(sessionBadge);
        sessionBadge->style()->polish(sessionBadge);
    }
    setStatus(QStringLiteral("就绪"));
}

// openSettings and the settings relays: MainWindowSettings.cpp.

// --- own devices ---------------------------------------------------------------------------

QString MainWindow::selectedDeviceId() const
{
    QListWidgetItem* item = deviceList->currentItem();
    return item ? item->data(DeviceRole::Id).toString() : QString();
}

// Two ways to know this device: the record's "self" field, or the same id as the api client. The
// test for an empty id is needed because a record without an id would otherwise match a client
// that has none either.
bool MainWindow::ownDeviceRecord(const QJsonObject& device) const
{
    if (device.value(QStringLiteral("self")).toBool())
        return true;
    const QString id = device.value(QStringLiteral("deviceId")).toString();
    return !id.isEmpty() && api && id == api->deviceId();
}

// Either condition is enough. The result lets this device's own row count as online even if the
// server's list says otherwise.
bool MainWindow::enginePresent() const
{
    return engine && (engine->isProfileAccepted() || engine->presenceActive());
}

void MainWindow::refreshDevices()
{
    if (!api)
        return;
    // Only the latest request counts. If the user refreshes twice, requests 5 and 6 are under way
    // and the counter is 6; the reply to 5 is dropped even when it comes last, so an older list
    // cannot replace a newer one.
    const int seq = ++devicesRequestSeq;
    const int generation = accountGeneration;
    QPointer<MainWindow> self(this);
    api->getDevices([self, seq, generation](bool ok, const QJsonObject& data, const QString&) {
        if (!self || generation != self->accountGeneration || seq != self->devicesRequestSeq)
            return;
        self->onDevicesReply(generation, ok, data);
    });
}

void MainWindow::onDevicesReply(int, bool ok, const QJsonObject& data)
{
    if (!ok) {
        setStatus(QStringLiteral("获取终端列表失败"));
        return;
    }
    // The id is kept and not the item, because clear() deletes all items. The loop looks for the
    // new row with this id.
    const QString remembered = selectedDeviceId();
    const QJsonArray devices = data.value(QStringLiteral("_array")).toArray();
    const bool present = enginePresent();
    const QStringList keyed = engine ? engine->connectedPeerIds() : QStringList();

    // Rebuilt without signals: a row that only moved must not look like a new selection.
    deviceList->blockSignals(true);
    deviceList->clear();
    QListWidgetItem* keep = nullptr;
    for (const QJsonValue& v : devices) {
        const QJsonObject d = v.toObject();
        const bool own = ownDeviceRecord(d);
        const QString id = d.value(QStringLiteral("deviceId")).toString();
        // A device this client holds a keyed session with is there, whatever the list says.
        const bool online =
            d.value(QStringLiteral("online")).toBool() || (own && present) || (!own && keyed.contains(id));
        auto* item = new QListWidgetItem;
        item->setData(DeviceRole::Id, id);
        item->setData(DeviceRole::Own, own);
        item->setData(DeviceRole::Online, online);
        item->setData(DeviceRole::Name, d.value(QStringLiteral("deviceName")).toString());
        item->setData(DeviceRole::Platform, d.value(QStringLiteral("platform")).toString());
        item->setData(DeviceRole::Hole, d.value(QStringLiteral("holeStatus")).toString());
        // The row of this very device is shown but cannot be picked with mouse or keyboard, as
        // there is nothing to connect to.
        if (own)
            item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        deviceList->addItem(item);
        if (!remembered.isEmpty() && id == remembered)
            keep = item;
    }
    if (keep)
        deviceList->setCurrentItem(keep);
    deviceList->blockSignals(false);

    // The new rows hold roles but no text until this call.
    updateDeviceListMarks();
    reconcileConnectedPeerPresence();
    // The selection only changed when the selected device is gone.
    if (!remembered.isEmpty() && !keep)
        onDeviceSelectionChanged();
    setStatus(QStringLiteral("本机终端 %1 台").arg(devices.size()));
}

// Builds each row's text from its roles and leaves the selection alone. A full row reads name,
// platform, online state, session state and capability; an offline row of another device with no
// session stops after 离线.
void MainWindow::updateDeviceListMarks()
{
    const bool present = enginePresent();
    const QString localHole = (present && engine) ? engine->localHoleStatus() : QString();
    for (int i = 0; i < deviceList->count(); ++i) {
        QListWidgetItem* item = deviceList->item(i);
        const bool own = item->data(DeviceRole::Own).toBool();
        bool online = item->data(DeviceRole::Online).toBool();
        const QString id = item->data(DeviceRole::Id).toString();
        // While the engine is up, this device counts as online and its hole state comes from the
        // engine if it has one. Both are written back to the roles, so later readers such as the
        // context menu see them too.
        if (own && present) {
            item->setData(DeviceRole::Online, true);
            online = true;
            if (!localHole.isEmpty())
                item->setData(DeviceRole::Hole, localHole);
        }
        const QString name = item->data(DeviceRole::Name).toString();
        const QString platform = P2pEngine::platformLabel(item->data(DeviceRole::Platform).toString());
        const QString capability = P2pEngine::holeCapabilityLabel(item->data(DeviceRole::Hole).toString());
        // The order of the tests decides: a peer for which both sessionReadyTo() and
        // isConnectedTo() hold reads 已连接, and 中转 is left for those with only the second. This
        // device's own row reads 本机 in any case.
        QString state;
        if (own)
            state = QStringLiteral("本机");
        else if (engine && engine->sessionReadyTo(id))
            state = QStringLiteral("已连接");
        else if (engine && engine->isConnectedTo(id))
            state = QStringLiteral("中转");
        // All three values go in with one arg() call. Device names are free text, and in chained
        // calls a name containing "%2" would be filled with the platform.
        QString text = QStringLiteral("%1    %2 · %3")
                           .arg(name, platform, online ? QStringLiteral("在线") : QStringLiteral("离线"));
        if (!state.isEmpty())
            text += QStringLiteral(" · ") + state;
        if (online || own)
            text += QStringLiteral(" · ") + capability;
        item->setText(text);
        // A narrow card cuts the row's name; the tooltip has it all.
        item->setToolTip(text);
    }
    QListWidgetItem* current = deviceList->currentItem();
    deleteDeviceButton->setEnabled(current && !current->data(DeviceRole::Own).toBool() &&
                                   !current->data(DeviceRole::Online).toBool());
}

void MainWindow::updateSessionBadge()
{
    const bool loggedIn = api && !api->token().isEmpty();
    const int count = (loggedIn && engine) ? int(engine->connectedPeerIds().size()) : 0;
    connectedCountLabel->setText(QStringLiteral("已连接 %1").arg(count));

    // The tests below run in order of precedence and the first match wins. With cryptoOk() true,
    // sessionReady() false and two peers, the badge reads 中转 in state "relay", though the count
    // label shows 2. 离线 and "idle" remain when the user is logged in and nothing matches.
    QString text = QStringLiteral("离线");
    QString state = QStringLiteral("idle");
    if (!loggedIn) {
        text = QStringLiteral("未登录");
    } else if (engine) {
        const QString hole = engine->localHoleStatus();
        const QString capability = hole.isEmpty() ? QString() : P2pEngine::holeCapabilityLabel(hole);
        auto word = [&capability](const QString& w) {
            return capability.isEmpty() ? w : w + QStringLiteral(" · ") + capability;
        };
        if (engine->sessionReady()) {
            text = word(QStringLiteral("已连接"));
            state = QStringLiteral("on");
        } else if (engine->cryptoOk()) {
            text = word(QStringLiteral("中转"));
            state = QStringLiteral("relay");
        } else if (count > 0) {
            text = word(QStringLiteral("已连接"));
            state = QStringLiteral("on");
        } else if (enginePresent()) {
            text = word(QStringLiteral("在线"));
            state = QStringLiteral("on");
        }
    }
    sessionBadge->setText(text);
    // Has to stand before the early return below: the notes can change while the badge state does
    // not.
    updateRelayNotes();
    if (sessionBadge->property("state").toString() == state)
        return;
    // Qt does not apply property selectors again when a property changes. unpolish() and polish()
    // force it, and the test above saves that work when the state is the same.
    sessionBadge->setProperty("state", state);
    sessionBadge->style()->unpolish(sessionBadge);
    sessionBadge->style()->polish(sessionBadge);
}

void MainWindow::updateRelayNotes()
{
    const QString mine = selectedDeviceId();
    myRelayNote->setVisible(!mine.isEmpty() && engine && engine->isRelayTo(mine));

    QString friendDevice = selectedFriendDeviceId();
    QTreeWidgetItem* current = friendTree->currentItem();
    // A friend row is current but none of its devices: the first device on a relay then stands for
    // all. If the second of three is relayed, the loop stops there. If none is, the id stays empty
    // and the note is hidden. Children that are not device rows are skipped.
    if (friendDevice.isEmpty() && current &&
        current->data(0, FriendRole::Kind).toString() == QLatin1String(FriendRole::kFriend) && engine) {
        for (int i = 0; i < current->childCount(); ++i) {
            QTreeWidgetItem* child = current->child(i);
            if (child->data(0, FriendRole::Kind).toString() != QLatin1String(FriendRole::kDevice))
                continue;
            const QString id = child->data(0, FriendRole::DeviceId).toString();
            if (engine->isRelayTo(id)) {
                friendDevice = id;
                break;
            }
        }
    }
    friendRelayNote->setVisible(!friendDevice.isEmpty() && engine && engine->isRelayTo(friendDevice));
}

void MainWindow::reconcileConnectedPeerPresence()
{
    if (!engine)
        return;
    bool corrected = false;
    for (const QString& id : engine->connectedPeerIds()) {
        bool found = false;
        bool online = false;
        // The own device list is searched first, then the friends; found ends the searches as soon
        // as the id turns up. A peer in neither list is left alone, as there is no row to correct.
        for (int i = 0; i < deviceList->count() && !found; ++i) {
            if (deviceList->item(i)->data(DeviceRole::Id).toString() == id) {
                found = true;
                online = deviceList->item(i)->data(DeviceRole::Online).toBool();
            }
        }
        for (int i = 0; i < friendTree->topLevelItemCount() && !found; ++i) {
            QTreeWidgetItem* f = friendTree->topLevelItem(i);
            for (int c = 0; c < f->childCount() && !found; ++c) {
                QTreeWidgetItem* d = f->child(c);
                if (d->data(0, FriendRole::Kind).toString() == QLatin1String(FriendRole::kDevice) &&
                    d->data(0, FriendRole::DeviceId).toString() == id) {
                    found = true;
                    online = d->data(0, FriendRole::DeviceOnline).toBool();
                }
            }
        }
        // The list may be older than the session: a keyed session the engine still keeps
        // (it drops silent peers itself) shows that the device is there, so the row is
        // corrected instead of the session being torn down.
        if (found && !online) {
            markDeviceOnline(id);
            corrected = true;
        }
    }
    if (corrected) {
        updateDeviceListMarks();
        updateFriendTreeMarks();
    }
}

void MainWindow::onDeviceSelectionChanged()
{
    updateDeviceListMarks();
    // The list can change while the user works with a friend's shares, for instance when a refresh
    // finds the selected device gone. With shareSide on "friend" and another page in front, the
    // share pane must not be pulled over to the own devices, so only the marks and notes are
    // updated.
    if (shareSide != QLatin1String("mine") && mainTabs->currentIndex() != 0) {
        updateRelayNotes();
        return;
    }
    shareSide = QStringLiteral("mine");
    // Makes a connected selection the active peer and lists its roots when it can.
    syncSharePaneForSelection();
    updateRelayNotes();
}

void MainWindow::onEngineStatus(const QString& text)
{
    // The engine's texts are matched by their wording: disconnected, closed by the peer, no answer
    // from the peer. All others are ignored. If the engine changes these words, the rows and the
    // badge no longer react here.
    if (!text.contains(QStringLiteral("已断开")) && !text.contains(QStringLiteral("对端关闭")) &&
        !text.contains(QStringLiteral("对端无响应")))
        return;
    updateDeviceListMarks();
    updateFriendTreeMarks();
    updateSessionBadge();
    if (chatPanel)
        chatPanel->refreshSendState();
}

void MainWindow::onPresenceChanged(bool online)
{
    updateSessionBadge();
    updateDeviceListMarks();
    // Only coming online fetches the list again; going offline just redraws what is there.
    if (online)
        refreshDevices();
}

void MainWindow::onSessionStateChanged(bool ready, const QString& peerDeviceId)
{
    // Done before the marks are redrawn, so that the row of the new peer already reads 在线.
    if (ready)
        markDeviceOnline(peerDeviceId);
    updateDeviceListMarks();
    updateFriendTreeMarks();
    if (chatPanel)
        chatPanel->refreshSendState();
    updateSessionBadge();
    // Three outcomes: a ready session reports itself and brings the share pane up to date; an end
    // without a peer id clears the share trees; a named peer leaves the trees alone and gets a
    // status text only if the engine has encryption but no ready session.
    if (ready) {
        setStatus(QStringLiteral("已与终端建立连接"));
        syncSharePaneForSelection();
    } else if (peerDeviceId.isEmpty()) {
        clearShareTrees();
    } else if (engine && engine->cryptoOk() && !engine->sessionReady()) {
        setStatus(QStringLiteral("已加密，但当前不能传输文件"));
    }
}

// Share browsing, downloads and the video hand-off: MainWindowShares.cpp,
// MainWindowDownloads.cpp, MainWindowVideo.cpp; the device card's actions:
// MainWindowDevices.cpp.

// The friends page's behaviour: MainWindowFriends.cpp.
