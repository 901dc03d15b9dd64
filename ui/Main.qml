// The main window: menus, the top bar with the view switch, the three views
// in a page stack, the status bar, the library client's floating strip and
// the window-level dialogs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.platform as Platform

ApplicationWindow {
    id: window

    property int currentView: 0

    width: 1020
    height: 660
    minimumWidth: 860
    minimumHeight: 540
    visible: true
    title: "岚石传书 · 团队文件摆渡与知识库"
    color: Theme.bg

    // Controls that keep their own look follow the theme through the palette.
    palette.window: Theme.bg
    palette.windowText: Theme.textPrimary
    palette.base: Theme.surface
    palette.alternateBase: Theme.surfaceAlt
    palette.text: Theme.textPrimary
    palette.button: Theme.surfaceAlt
    palette.buttonText: Theme.textPrimary
    palette.placeholderText: Theme.textMuted
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.textOnAccent
    palette.brightText: Theme.textOnAccent
    palette.toolTipBase: Theme.surfaceAlt
    palette.toolTipText: Theme.textPrimary
    palette.light: Theme.surfaceHover
    palette.midlight: Theme.surfaceHover
    palette.mid: Theme.border
    palette.dark: Theme.borderStrong

    function openDirectSend() { directSendDialog.open() }

    function closeDialogs() {
        closeChoiceDialog.close()
        busyQuitDialog.close()
        directSendDialog.close()
        sasDialog.close()
        optionsDialog.close()
        aboutDialog.close()
        alarmDialog.close()
        if (libraryPage)
            libraryPage.closeDialogs()
    }

    function toggleReceiving() {
        if (Kestro.receiving)
            Kestro.stopReceiving()
        else
            Kestro.startReceiving(47811)
    }

    function sendFileToActive() {
        if (Kestro.activePeer !== "")
            chatPage.pickFilesForActive()
        else
            currentView = 0
    }

    function showStrip(text, isError) { strip.show(text, isError) }

    // The window's memory between runs, where the program publishes one.
    readonly property var memory: typeof Memory !== "undefined" ? Memory : null
    // Set once the person chose to quit: closing then ends the program.
    property bool quitting: false

    // Quitting cuts a running transfer: that is asked first.
    function requestQuit() {
        if (Kestro.busy) {
            busyQuitDialog.open()
            return
        }
        quitting = true
        Qt.quit()
    }

    function bringToFront() {
        window.show()
        if (window.visibility === Window.Minimized)
            window.showNormal()
        window.raise()
        window.requestActivate()
    }

    // The person reads what arrives only while the window is in front.
    Binding {
        target: Kestro
        property: "windowActive"
        value: window.active && window.visible && window.visibility !== Window.Minimized
    }

    // Closing while receiving may keep the program in the tray (asked the
    // first time); closing that would quit during a transfer asks first.
    onClosing: (close) => {
        if (window.quitting)
            return
        const trayCanKeep = window.tray !== null && window.memory !== null && Kestro.receiving
        if (trayCanKeep && window.memory.closeAction === 1) {
            close.accepted = false
            window.hide()
            return
        }
        if (trayCanKeep && window.memory.closeAction === 0) {
            close.accepted = false
            closeChoiceDialog.open()
            return
        }
        if (Kestro.busy) {
            close.accepted = false
            busyQuitDialog.open()
        }
    }

    // Whether an open dialog explains refusals in its own error line; every
    // other failure shows in the floating strip.
    function errorHasAPlace() {
        return directSendDialog.opened || optionsDialog.opened || chatPage.dialogShowsErrors
    }

    Action {
        id: sendFileAction
        text: "发送文件(&O)…"
        shortcut: StandardKey.Open
        onTriggered: window.sendFileToActive()
    }
    Action {
        id: addFriendAction
        text: "添加好友(&A)…"
        shortcut: StandardKey.New
        onTriggered: {
            window.currentView = 0
            chatPage.openAddFriend()
        }
    }
    Action {
        id: quitAction
        text: "退出(&X)"
        shortcut: "Ctrl+Q"
        onTriggered: window.requestQuit()
    }

    // The three views, as the view menu and the view switch offer them.
    Shortcut { sequence: "Ctrl+1"; onActivated: window.currentView = 0 }
    Shortcut { sequence: "Ctrl+2"; onActivated: window.currentView = 1 }
    Shortcut { sequence: "Ctrl+3"; onActivated: window.currentView = 2 }

    // A checkable menu entry that shows a state it does not own: choosing it
    // asks for the change and then binds the check mark to the state again.
    component ChoiceItem: MenuItem {
        property bool on: false
        signal chosen()
        checkable: true
        checked: on
        onTriggered: {
            chosen()
            checked = Qt.binding(() => on)
        }
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            title: "文件(&F)"
            MenuItem { action: sendFileAction }
            MenuItem { action: addFriendAction }
            MenuSeparator {}
            MenuItem { text: "按地址发送…"; onTriggered: window.openDirectSend() }
            MenuSeparator {}
            MenuItem {
                text: Kestro.receiving ? "停止接收" : "开始接收"
                onTriggered: window.toggleReceiving()
            }
            MenuSeparator {}
            MenuItem { action: quitAction }
        }
        Menu {
            title: "查看(&V)"
            ChoiceItem { text: "会话"; on: window.currentView === 0; onChosen: window.currentView = 0 }
            ChoiceItem { text: "传输记录"; on: window.currentView === 1; onChosen: window.currentView = 1 }
            ChoiceItem { text: "坞 · 共享库"; on: window.currentView === 2; onChosen: window.currentView = 2 }
            MenuSeparator {}
            ChoiceItem { text: "跟随系统"; on: Theme.mode === 0; onChosen: Theme.mode = 0 }
            ChoiceItem { text: "明亮"; on: Theme.mode === 1; onChosen: Theme.mode = 1 }
            ChoiceItem { text: "暗黑"; on: Theme.mode === 2; onChosen: Theme.mode = 2 }
        }
        Menu {
            title: "工具(&T)"
            MenuItem { text: "我的资料…"; onTriggered: chatPage.openMyProfile() }
            MenuItem { text: "选项…"; onTriggered: optionsDialog.open() }
        }
        Menu {
            title: "帮助(&H)"
            MenuItem { text: "关于 Kestro"; onTriggered: aboutDialog.open() }
        }
    }

    header: Rectangle {
        id: topBar
        objectName: "topBar"
        implicitHeight: 50
        color: Theme.panel
        // Below this width the brand keeps only its mark, so that the view
        // switch and every button keep their room down to the minimum width.
        readonly property bool narrow: width < 940

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.border
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingMd
            anchors.rightMargin: Theme.spacingMd
            spacing: Theme.spacingLg

            Row {
                spacing: Theme.spacingSm
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/qt/qml/Kestro/resources/brand-mark.svg"
                    width: 26
                    height: 26
                    sourceSize: Qt.size(52, 52)
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "岚石传书"
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !topBar.narrow
                    Text {
                        textFormat: Text.PlainText
                        text: "岚石传书"
                        color: Theme.textPrimary
                        font.pixelSize: Theme.fontMd
                        font.bold: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: "团队文件摆渡与知识库"
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontXs - 1
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            Rectangle {
                implicitWidth: 1
                implicitHeight: 26
                color: Theme.hairline
            }

            Rectangle {
                id: viewSwitch
                objectName: "viewSwitch"
                readonly property real segment: width / 3
                implicitWidth: 264
                implicitHeight: 28
                radius: Theme.radiusSm
                color: Theme.surfaceAlt
                border.width: 1
                border.color: Theme.border
                Accessible.role: Accessible.PageTabList
                Accessible.name: "视图"

                Rectangle {
                    objectName: "viewHighlight"
                    x: window.currentView * viewSwitch.segment + 1
                    y: 2
                    width: viewSwitch.segment - 2
                    height: viewSwitch.height - 4
                    radius: Theme.radiusSm - 1
                    color: Theme.surface
                    border.width: 1
                    border.color: Theme.accentLine
                    Behavior on x { NumberAnimation { duration: 130; easing.type: Easing.OutCubic } }
                }

                Row {
                    anchors.fill: parent
                    Repeater {
                        model: ["会话", "传输记录", "坞"]
                        delegate: Item {
                            required property string modelData
                            required property int index
                            objectName: "viewSegment" + index
                            width: viewSwitch.segment
                            height: viewSwitch.height
                            Accessible.role: Accessible.PageTab
                            Accessible.name: modelData
                            Accessible.selected: window.currentView === index

                            Text {
                                textFormat: Text.PlainText
                                anchors.centerIn: parent
                                text: parent.modelData
                                color: window.currentView === parent.index ? Theme.accent : Theme.textSecondary
                                font.bold: window.currentView === parent.index
                                font.pixelSize: Theme.fontSm
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: window.currentView = parent.index
                            }
                        }
                    }
                }
            }

            Item { Layout.fillWidth: true }

            Row {
                spacing: Theme.spacingXs
                Rectangle {
                    objectName: "receiveDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 7
                    height: 7
                    radius: 4
                    color: Kestro.receiving ? Theme.accent : Theme.textMuted
                }
                Text {
                    objectName: "receiveLabel"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: Kestro.receiving ? "接收已开启" : "接收已关闭"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Row {
                spacing: Theme.spacingSm
                AppButton {
                    objectName: "sendFileButton"
                    height: 28
                    text: "发送文件"
                    iconSource: "qrc:/qt/qml/Kestro/resources/icons/send.svg"
                    onClicked: sendFileAction.trigger()
                }
                AppButton {
                    objectName: "addFriendButton"
                    height: 28
                    text: "添加好友"
                    iconSource: "qrc:/qt/qml/Kestro/resources/icons/user-plus.svg"
                    onClicked: addFriendAction.trigger()
                }
                AppButton {
                    objectName: "receiveButton"
                    height: 28
                    text: Kestro.receiving ? "停止接收" : "开始接收"
                    iconSource: Kestro.receiving ? "qrc:/qt/qml/Kestro/resources/icons/stop.svg"
                                                 : "qrc:/qt/qml/Kestro/resources/icons/play.svg"
                    onClicked: window.toggleReceiving()
                }
            }
        }
    }

    StackLayout {
        id: pages
        objectName: "pages"
        anchors.fill: parent

        // Preview mode and tests may set the index directly; the view switch
        // and the menu follow it, and a later choice of view wins again.
        onCurrentIndexChanged: window.currentView = currentIndex

        ChatPage { id: chatPage }
        TransferPage { id: transferPage }
        LibraryPage { id: libraryPage }
    }
    Binding {
        target: pages
        property: "currentIndex"
        value: window.currentView
    }

    footer: Rectangle {
        objectName: "statusBar"
        implicitHeight: 28
        color: Theme.panel

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.border
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingMd
            anchors.rightMargin: Theme.spacingMd
            spacing: Theme.spacingSm

            Item {
                id: statusLight
                objectName: "statusLight"
                readonly property bool lit: Kestro.busy || Kestro.receiving
                implicitWidth: 10
                implicitHeight: 10
                Accessible.role: Accessible.Indicator
                Accessible.name: Kestro.busy ? "传输中" : Kestro.receiving ? "接收中" : "空闲"

                Rectangle {
                    objectName: "statusHalo"
                    anchors.centerIn: parent
                    visible: statusLight.lit
                    width: 10
                    height: 10
                    radius: 5
                    color: Theme.accentGlow
                }
                Rectangle {
                    objectName: "statusCore"
                    anchors.centerIn: parent
                    width: statusLight.lit ? 7 : 6
                    height: width
                    radius: width / 2
                    color: Kestro.busy ? Theme.warning : Kestro.receiving ? Theme.accent : Theme.textMuted
                }
            }

            Text {
                objectName: "statusText"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: Kestro.statusText
                color: Theme.textSecondary
                font.pixelSize: Theme.fontSm
                elide: Text.ElideRight
                Accessible.role: Accessible.StatusBar
                Accessible.name: text
            }

            ProgressBar {
                objectName: "statusProgress"
                visible: Kestro.busy
                Layout.preferredWidth: 140
                from: 0
                to: 1
                value: Kestro.progress
                Accessible.name: "传输进度"
            }

            Text {
                textFormat: Text.PlainText
                visible: Kestro.busy && Kestro.currentFile !== ""
                Layout.fillWidth: true
                text: Kestro.currentFile
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                elide: Text.ElideMiddle
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Item {
                visible: !(Kestro.busy && Kestro.currentFile !== "")
                Layout.fillWidth: true
            }

            Text {
                textFormat: Text.PlainText
                visible: Kestro.localAddress !== ""
                text: Kestro.localAddress
                color: Theme.textSecondary
                font.pixelSize: Theme.fontSm
                font.family: Theme.monoFamily
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                implicitWidth: 1
                implicitHeight: 14
                color: Theme.hairline
            }

            Text {
                textFormat: Text.PlainText
                text: Kestro.version
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                font.family: Theme.monoFamily
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    // The tray, where the desktop has one: the unread count, the window,
    // receiving on or off, quitting. Notifications go through it. Without a
    // screen (offscreen, as in preview mode and tests) none is asked for;
    // the window's tests put a stand-in here.
    property var tray: trayLoader.item !== null && trayLoader.item.available ? trayLoader.item : null
    Loader {
        id: trayLoader
        active: Qt.platform.pluginName !== "offscreen" && Qt.platform.pluginName !== "minimal"
        sourceComponent: trayComponent
    }
    Component {
        id: trayComponent
        Platform.SystemTrayIcon {
            visible: available
            // The count drawn on the mark (by the program's "tray" picture
            // provider) and named in the tooltip, for desktops that show
            // no picture of their own.
            icon.source: Kestro.unreadTotal > 0 ? "image://tray/" + Kestro.unreadTotal
                                                : "qrc:/qt/qml/Kestro/resources/brand-mark.svg"
            tooltip: Kestro.unreadTotal > 0 ? "岚石传书（%1 条未读）".arg(Kestro.unreadTotal) : "岚石传书"
            onActivated: (reason) => {
                if (reason === Platform.SystemTrayIcon.Trigger || reason === Platform.SystemTrayIcon.DoubleClick)
                    window.bringToFront()
            }
            menu: Platform.Menu {
                Platform.MenuItem {
                    text: Kestro.unreadTotal > 0 ? "打开岚石传书（%1 条未读）".arg(Kestro.unreadTotal) : "打开岚石传书"
                    onTriggered: window.bringToFront()
                }
                Platform.MenuItem {
                    text: Kestro.receiving ? "停止接收" : "开始接收"
                    onTriggered: window.toggleReceiving()
                }
                Platform.MenuSeparator {}
                Platform.MenuItem {
                    text: "退出"
                    onTriggered: {
                        if (Kestro.busy)
                            window.bringToFront()
                        window.requestQuit()
                    }
                }
            }
        }
    }

    // What the person did not see arrive: a desktop notification and the
    // taskbar entry asking for attention.
    Connections {
        target: Kestro
        function onNotificationRequested(title, body) {
            if (window.tray !== null && window.tray.supportsMessages)
                window.tray.showMessage(title, body, Platform.SystemTrayIcon.Information, 6000)
            window.alert(0)
        }
    }

    SendByAddressDialog { id: directSendDialog }
    SasDialog { id: sasDialog }
    OptionsDialog { id: optionsDialog }
    AboutDialog { id: aboutDialog }

    // The window's own questions share one look.
    component Question: Dialog {
        id: question
        modal: true
        // Escape reaches a dialog only while it holds the focus.
        focus: true
        width: 440
        anchors.centerIn: Overlay.overlay
        padding: Theme.spacingLg
        topPadding: Theme.spacingMd
        closePolicy: Popup.CloseOnEscape
        background: Rectangle {
            color: Theme.surface
            border.color: Theme.border
            radius: Theme.radiusMd
        }
        header: Label {
            text: question.title
            padding: Theme.spacingLg
            bottomPadding: 0
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.TitleBar
            Accessible.name: text
        }
    }

    // The first close while receiving: keep receiving in the tray, or quit.
    Question {
        id: closeChoiceDialog
        objectName: "closeChoiceDialog"
        title: "关闭窗口"

        function choose(action) {
            if (rememberChoice.checked && window.memory)
                window.memory.closeAction = action
            close()
            if (action === 1)
                window.hide()
            else
                window.requestQuit()
        }

        Column {
            width: parent.width
            spacing: Theme.spacingMd
            Text {
                width: parent.width
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                text: "关闭窗口后，岚石传书可以留在系统托盘里继续接收消息和文件；退出后，对方发来的内容要等下次打开才能收到。"
                color: Theme.textPrimary
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            CheckBox {
                id: rememberChoice
                objectName: "rememberCloseChoice"
                checked: true
                text: "记住我的选择（可在「选项」中更改）"
                font.pixelSize: Theme.fontSm
            }
        }

        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: null
            padding: Theme.spacingLg
            topPadding: 0
            spacing: Theme.spacingSm
            AppButton {
                objectName: "closeChoiceQuit"
                text: "退出程序"
                onClicked: closeChoiceDialog.choose(2)
            }
            AppButton {
                objectName: "closeChoiceTray"
                variant: "primary"
                text: "留在托盘"
                onClicked: closeChoiceDialog.choose(1)
            }
        }
    }

    // Quitting during a transfer cuts it: asked, with what that means.
    Question {
        id: busyQuitDialog
        objectName: "busyQuitDialog"
        title: "正在传输"

        Text {
            objectName: "busyQuitText"
            width: parent.width
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            text: (Kestro.currentFile !== "" ? "「%1」还在传输中。".arg(Kestro.currentFile) : "还有文件在传输中。")
                  + "现在退出会中断传输；较大的文件下次连接时会从中断处继续，不必从头再传。"
            color: Theme.textPrimary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            background: null
            padding: Theme.spacingLg
            topPadding: 0
            spacing: Theme.spacingSm
            AppButton {
                objectName: "busyQuitConfirm"
                variant: "danger"
                text: "中断并退出"
                onClicked: {
                    busyQuitDialog.close()
                    window.quitting = true
                    Qt.quit()
                }
            }
            AppButton {
                objectName: "busyQuitCancel"
                variant: "primary"
                text: "继续传输"
                onClicked: busyQuitDialog.close()
            }
        }
    }

    Dialog {
        id: alarmDialog
        objectName: "alarmDialog"
        property string message: ""
        title: "安全告警"
        modal: true
        // Escape reaches a dialog only while it holds the focus.
        focus: true
        width: 460
        anchors.centerIn: Overlay.overlay
        padding: Theme.spacingLg
        topPadding: Theme.spacingMd

        background: Rectangle {
            color: Theme.surface
            border.color: Theme.border
            radius: Theme.radiusMd
        }
        header: Label {
            text: alarmDialog.title
            padding: Theme.spacingLg
            bottomPadding: 0
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.TitleBar
            Accessible.name: text
        }

        Text {
            objectName: "alarmMessage"
            textFormat: Text.PlainText
            width: parent.width
            text: alarmDialog.message
            color: Theme.danger
            font.pixelSize: Theme.fontSm
            wrapMode: Text.WrapAnywhere
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        footer: DialogButtonBox {
            // Buttons keep their own widths: stretched ones are laid out before
            // they are stretched and overlap on the first frame.
            alignment: Qt.AlignRight
            background: null
            padding: Theme.spacingLg
            topPadding: 0
            AppButton {
                objectName: "alarmDismiss"
                variant: "primary"
                text: "我知道了"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    Connections {
        target: Kestro
        function onSasReady(groupedCode) {
            sasDialog.code = groupedCode
            sasDialog.open()
        }
        function onPaired() { sasDialog.close() }
        // Every failure reaches the person: in the dialog they acted in, or
        // here, whatever view is open.
        function onErrorOccurred(message) {
            if (!window.errorHasAPlace())
                strip.show(message, true)
        }
        // A comparison the engine gave up takes no answer any more: the
        // dialog goes, and the status line says why.
        function onSasClosed(groupedCode, reason) {
            if (!sasDialog.visible || sasDialog.code !== groupedCode)
                return
            sasDialog.close()
            strip.show("比对已结束：" + reason, true)
        }
        function onFriendRequestClosed(deviceId, reason) {
            if (chatPage.closeFriendRequest(deviceId))
                strip.show("好友申请已撤回：" + reason, true)
        }
        function onSecurityAlarm(message) {
            sasDialog.close()
            alarmDialog.message = message
            alarmDialog.open()
        }
    }

    Connections {
        target: typeof Hub !== "undefined" ? Hub : null
        function onNotice(text) { strip.show(text, false) }
        function onFailed(text) { strip.show(text, true) }
        function onVerifyFinished(ok, detail) {
            if (ok)
                strip.show(detail, false)
            else
                strip.show("自检发现问题：\n" + detail, true)
        }
    }

    // The library client's results: shown for 3.2 s over everything, never
    // asking for a click.
    Rectangle {
        id: strip
        objectName: "floatingStrip"

        property bool isError: false
        property string message: ""

        function show(text, error) {
            message = text
            isError = error
            opacity = 1
            stripTimer.restart()
        }

        parent: Overlay.overlay
        z: 1000
        width: Math.min(window.width - 80, stripText.implicitWidth + 2 * Theme.spacingLg)
        height: stripText.height + 2 * Theme.spacingMd
        x: (parent.width - width) / 2
        y: parent.height - 48 - height
        radius: Theme.radiusSm
        color: isError ? Theme.dangerSoft : Theme.surfaceAlt
        border.width: 1
        border.color: isError ? Theme.danger : Theme.accentLine
        opacity: 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }

        Text {
            id: stripText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.spacingLg
            text: strip.message
            color: strip.isError ? Theme.danger : Theme.textPrimary
            font.pixelSize: Theme.fontSm
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: strip.isError ? Accessible.AlertMessage : Accessible.StaticText
            Accessible.name: text
        }

        Timer {
            id: stripTimer
            interval: 3200
            onTriggered: strip.opacity = 0
        }
    }
}
