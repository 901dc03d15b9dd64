// The main window: menus, the top bar with the view switch, the three views
// in a page stack, the status bar, the library client's floating strip and
// the window-level dialogs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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
        onTriggered: Qt.quit()
    }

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
            title: "文件(F)"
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
            title: "查看(V)"
            ChoiceItem { text: "会话"; on: window.currentView === 0; onChosen: window.currentView = 0 }
            ChoiceItem { text: "传输记录"; on: window.currentView === 1; onChosen: window.currentView = 1 }
            ChoiceItem { text: "坞 · 共享库"; on: window.currentView === 2; onChosen: window.currentView = 2 }
            MenuSeparator {}
            ChoiceItem { text: "跟随系统"; on: Theme.mode === 0; onChosen: Theme.mode = 0 }
            ChoiceItem { text: "明亮"; on: Theme.mode === 1; onChosen: Theme.mode = 1 }
            ChoiceItem { text: "暗黑"; on: Theme.mode === 2; onChosen: Theme.mode = 2 }
        }
        Menu {
            title: "工具(T)"
            MenuItem { text: "我的资料…"; onTriggered: chatPage.openMyProfile() }
            MenuItem { text: "选项…"; onTriggered: optionsDialog.open() }
        }
        Menu {
            title: "帮助(H)"
            MenuItem { text: "关于 Kestro"; onTriggered: aboutDialog.open() }
        }
    }

    header: Rectangle {
        objectName: "topBar"
        implicitHeight: 50
        color: Theme.panel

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
                    Text {
                        text: "岚石传书"
                        color: Theme.textPrimary
                        font.pixelSize: Theme.fontMd
                        font.bold: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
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
                text: Kestro.version
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                font.family: Theme.monoFamily
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    SendByAddressDialog { id: directSendDialog }
    SasDialog { id: sasDialog }
    OptionsDialog { id: optionsDialog }
    AboutDialog { id: aboutDialog }

    Dialog {
        id: alarmDialog
        objectName: "alarmDialog"
        property string message: ""
        title: "安全告警"
        modal: true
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
