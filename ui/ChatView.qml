// The open conversation: header with the peer and its actions, the
// messages, the input bar with the transfer strip, and dropping of files.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs

Item {
    id: view

    property var peer: null
    readonly property string peerId: peer && peer.device_id ? String(peer.device_id) : ""
    readonly property string peerName: peer && peer.name ? String(peer.name) : "未命名设备"
    signal profileRequested(string deviceId)
    signal removeRequested(string deviceId)

    function pickFiles() {
        if (peerId !== "")
            picker.open()
    }

    function sendFiles(urls) {
        if (peerId === "" || !urls || urls.length === 0)
            return
        const texts = []
        for (let i = 0; i < urls.length; ++i)
            texts.push(String(urls[i]))
        Kestro.sendFilesTo(peerId, texts)
    }

    function submitText() {
        const text = input.text.trim()
        if (text === "" || peerId === "")
            return
        // A refused message stays in the field for another try.
        if (Kestro.sendMessageTo(peerId, text))
            input.clear()
    }

    // -- header --
    Rectangle {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 48
        color: Theme.surface

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingMd
            anchors.rightMargin: Theme.spacingSm
            spacing: Theme.spacingSm

            Column {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter

                Text {
                    objectName: "chatPeerName"
                    textFormat: Text.PlainText
                    width: parent.width
                    text: view.peerName
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontLg
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    visible: text !== ""
                    text: view.peer && view.peer.fingerprint
                          ? "设备 %1 · %2".arg(view.peer.fingerprint).arg(view.peer.addr || "") : ""
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    font.family: Theme.monoFamily
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            AppButton {
                objectName: "profileButton"
                implicitHeight: 28
                text: "资料"
                onClicked: view.profileRequested(view.peerId)
            }
            AppButton {
                id: moreButton
                objectName: "moreButton"
                implicitHeight: 28
                text: "更多"
                onClicked: moreMenu.open()

                Menu {
                    id: moreMenu
                    objectName: "moreMenu"
                    // Right-aligned under the button: the button sits at the window's edge.
                    x: moreButton.width - width
                    y: moreButton.height
                    padding: Theme.spacingXs

                    background: Rectangle {
                        implicitWidth: 180
                        color: Theme.surface
                        border.color: Theme.border
                        radius: Theme.radiusSm
                    }

                    delegate: MenuItem {
                        id: entry
                        objectName: action ? action.objectName.replace("Action", "Item") : ""
                        implicitHeight: 32
                        leftPadding: Theme.spacingMd
                        contentItem: Text {
                            textFormat: Text.PlainText
                            text: entry.text
                            color: entry.objectName === "removeFriendItem" ? Theme.danger : Theme.textPrimary
                            font.pixelSize: Theme.fontSm
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: Theme.radiusSm
                            color: entry.highlighted ? Theme.itemHover : "transparent"
                        }
                    }

                    Action {
                        objectName: "clearChatAction"
                        text: "清空本地会话记录"
                        onTriggered: Kestro.clearChat(view.peerId)
                    }
                    MenuSeparator {
                        contentItem: Rectangle {
                            implicitHeight: 1
                            color: Theme.hairline
                        }
                    }
                    Action {
                        objectName: "removeFriendAction"
                        text: "删除好友"
                        onTriggered: removeConfirm.open()
                    }
                }
            }
        }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.border
        }
    }

    // -- messages --
    // The bubbles' fills are made to stand out from `surface`; on the
    // window's `bg` the other side's bubble all but disappears.
    Rectangle {
        anchors.fill: messages
        color: Theme.surface
    }

    ListView {
        id: messages
        objectName: "messageList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: inputBar.top
        clip: true
        model: Kestro.chat
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            // Dragging the bar is the person's choice of where to read.
            onPressedChanged: if (pressed) messages.followEnd = false
        }
        Accessible.role: Accessible.List
        Accessible.name: "会话消息"

        delegate: MessageBubble {
            maxBubble: Math.max(200, Math.round(messages.width * 0.62))
        }

        // Bubbles settle their heights after they are created, so after a
        // change the view keeps to the end for a short while, unless the
        // person scrolls away first.
        property bool followEnd: false
        function toEnd() {
            followEnd = true
            settling.restart()
            positionViewAtEnd()
        }
        onCountChanged: Qt.callLater(toEnd)
        // A view that showed the end keeps showing it when it shrinks (the
        // transfer strip appears, the window gets smaller).
        property real shownHeight: 0
        onHeightChanged: {
            const wasAtEnd = contentY + shownHeight >= originY + contentHeight - 2
            shownHeight = height
            if (wasAtEnd || followEnd)
                Qt.callLater(toEnd)
        }
        // Deferred: the height changes many times while a long conversation
        // is laid out, and each jump to the end walks the whole list.
        onContentHeightChanged: if (followEnd) Qt.callLater(settle)
        function settle() {
            if (followEnd)
                positionViewAtEnd()
        }
        onMovementStarted: followEnd = false

        Timer {
            id: settling
            interval: 500
            onTriggered: messages.followEnd = false
        }

        Connections {
            target: Kestro
            // The contents may change while the count stays (a state label).
            function onChatChanged() { Qt.callLater(messages.toEnd) }
        }
    }

    Text {
        objectName: "chatEmpty"
        textFormat: Text.PlainText
        visible: messages.count === 0
        anchors.centerIn: messages
        width: Math.min(320, view.width - 2 * Theme.spacingXl)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "还没有消息。\n输入内容开始会话，或把文件拖到这里发送。"
        color: Theme.textMuted
        font.pixelSize: Theme.fontSm
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // -- input bar --
    Rectangle {
        id: inputBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Math.max(44, inputScroll.height + 2 * Theme.spacingSm + strip.height)
        color: Theme.surface

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.border
            z: 1
        }

        Rectangle {
            id: strip
            objectName: "progressStrip"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            // Only the conversation the transfer belongs to shows it; the
            // status bar shows every transfer.
            height: Kestro.busy && Kestro.transferPeer !== "" && Kestro.transferPeer === view.peerId ? 28 : 0
            visible: height > 0
            color: Theme.surfaceAlt

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Theme.spacingMd
                anchors.rightMargin: Theme.spacingMd
                spacing: Theme.spacingSm

                Text {
                    textFormat: Text.PlainText
                    text: "传输中"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontXs
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ProgressBar {
                    id: bar
                    Layout.preferredWidth: 160
                    from: 0
                    to: 1
                    value: Kestro.progress
                    Accessible.name: "传输进度"
                    background: Rectangle {
                        implicitWidth: 160
                        implicitHeight: 4
                        radius: 2
                        color: Theme.border
                    }
                    contentItem: Item {
                        implicitHeight: 4
                        Rectangle {
                            width: bar.visualPosition * parent.width
                            height: parent.height
                            radius: 2
                            color: Theme.accent
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: Kestro.currentFile
                    elide: Text.ElideMiddle
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    text: Math.round(Kestro.progress * 100) + "%"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontXs
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: Theme.spacingMd
            anchors.rightMargin: Theme.spacingMd
            anchors.bottomMargin: Theme.spacingSm
            spacing: Theme.spacingSm

            AppButton {
                objectName: "pickFilesButton"
                Layout.alignment: Qt.AlignBottom
                text: "发送文件…"
                onClicked: view.pickFiles()
            }
            // Several lines: Enter sends, Shift+Enter starts a new line. It
            // grows with its text up to five lines, then scrolls.
            ScrollView {
                id: inputScroll
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(32, input.implicitHeight), 5 * input.lineHeight + 14)
                Layout.alignment: Qt.AlignBottom
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                TextArea {
                    id: input
                    objectName: "messageInput"
                    readonly property real lineHeight: Math.ceil(fontMetrics.lineSpacing)
                    placeholderText: "输入消息，回车发送，Shift+回车换行"
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "输入消息"
                    Accessible.description: placeholderText
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    topPadding: 7
                    bottomPadding: 7
                    leftPadding: Theme.spacingSm + 2
                    rightPadding: Theme.spacingSm + 2
                    font.pixelSize: Theme.fontSm
                    color: Theme.textPrimary
                    placeholderTextColor: Theme.textMuted
                    selectionColor: Theme.accent
                    selectedTextColor: Theme.textOnAccent
                    background: Rectangle {
                        radius: Theme.radiusSm
                        color: Theme.surface
                        border.width: 1
                        border.color: input.activeFocus ? Theme.accent : Theme.border
                    }
                    FontMetrics {
                        id: fontMetrics
                        font: input.font
                    }
                    // Tab moves on through the conversation instead of typing a tab.
                    Keys.onTabPressed: input.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: input.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                    Keys.onPressed: (event) => {
                        // Files copied in a file manager are sent like a drop;
                        // anything else pastes as text.
                        if (event.matches(StandardKey.Paste)) {
                            const files = Kestro.clipboardFiles()
                            if (files.length > 0) {
                                event.accepted = true
                                view.sendFiles(files)
                            }
                            return
                        }
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                            return
                        // A composition of the input method is committed by
                        // its own Enter; Shift+Enter is an ordinary new line.
                        if (input.inputMethodComposing || (event.modifiers & Qt.ShiftModifier))
                            return
                        event.accepted = true
                        view.submitText()
                    }
                }
            }
            AppButton {
                objectName: "sendButton"
                Layout.alignment: Qt.AlignBottom
                variant: "primary"
                text: "发送"
                enabled: input.text.trim() !== ""
                onClicked: view.submitText()
            }
        }
    }

    // -- dropping files --
    DropArea {
        id: drop
        objectName: "chatDropArea"
        anchors.fill: parent
        onDropped: (event) => {
            if (!event.hasUrls || event.urls.length === 0 || view.peerId === "") {
                event.accepted = false
                return
            }
            event.accept(Qt.CopyAction)
            view.sendFiles(event.urls)
        }
    }

    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        z: 10
        visible: drop.containsDrag
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
        border.width: 2
        border.color: Theme.accent

        Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.spacingXl
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "松手即发送给「%1」".arg(view.peerName)
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // -- dialogs --
    FileDialog {
        id: picker
        objectName: "filePicker"
        title: "选择要发送的文件"
        fileMode: FileDialog.OpenFiles
        // Found by the picker itself only when the window exists before this
        // view; the binding also serves views placed into a window later.
        parentWindow: view.Window.window
        onAccepted: view.sendFiles(selectedFiles)
    }

    Dialog {
        id: removeConfirm
        objectName: "removeConfirm"
        title: "删除好友"
        modal: true
        // Escape reaches a dialog only while it holds the focus.
        focus: true
        width: 360
        anchors.centerIn: Overlay.overlay
        padding: Theme.spacingLg

        background: Rectangle {
            color: Theme.surface
            border.color: Theme.border
            radius: Theme.radiusMd
        }
        header: Label {
            text: removeConfirm.title
            padding: Theme.spacingLg
            bottomPadding: 0
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.TitleBar
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            width: removeConfirm.availableWidth
            wrapMode: Text.Wrap
            text: "删除后双方都需要重新添加；本机保存的会话记录会一并清除。"
            color: Theme.textPrimary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        footer: DialogButtonBox {
            // Buttons keep their own widths: stretched ones are laid out
            // before they are stretched and end up overlapping.
            alignment: Qt.AlignRight
            background: null
            padding: Theme.spacingLg
            spacing: Theme.spacingSm
            AppButton {
                objectName: "removeCancel"
                text: "取消"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            AppButton {
                objectName: "removeAccept"
                variant: "danger"
                text: "删除"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: view.removeRequested(view.peerId)
    }
}
