// One entry of a conversation: a centred system line, a text bubble or a
// file card, on the right for what this device sent.
import QtQuick
import QtQuick.Controls

Item {
    id: bubble

    required property var modelData
    property int maxBubble: 360

    readonly property string kind: modelData && modelData.kind ? String(modelData.kind) : "text"
    readonly property bool mine: modelData && modelData.side === "me"
    readonly property string body: modelData && modelData.text !== undefined && modelData.text !== null
                                   ? String(modelData.text) : ""
    // Where a received file landed; an older entry knows only its folder.
    readonly property string landedPath: modelData && modelData.path ? String(modelData.path) : ""
    readonly property string landedFolder: modelData && modelData.folder ? String(modelData.folder) : ""
    readonly property string stateLabel: ({
        "pending": "待发送",
        "queuedOffline": "对方离线，待送达",
        "sent": "已发出",
        "delivered": "已送达",
        "failed": "发送失败"
    })[modelData ? modelData.state : ""] || ""

    readonly property Item shown: kind === "notice" ? notice : (kind === "file" ? card : (body !== "" ? textBox : null))

    objectName: kind === "notice" ? "noticeLine" : (kind === "file" ? "fileCard" : "textBubble")
    width: ListView.view ? ListView.view.width : implicitWidth
    implicitWidth: 400
    height: Theme.spacingSm + (shown ? shown.height : 0) + (failedNote.visible ? failedNote.height + 2 : 0)

    // -- system line --
    Text {
        id: notice
        objectName: "noticeText"
        textFormat: Text.PlainText
        visible: bubble.kind === "notice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.spacingXl
        anchors.rightMargin: Theme.spacingXl
        y: Theme.spacingXs
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: bubble.body
        color: Theme.textMuted
        font.pixelSize: Theme.fontXs
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // -- text bubble --
    Rectangle {
        id: textBox
        objectName: "bubbleBox"
        visible: bubble.kind !== "notice" && bubble.kind !== "file" && bubble.body !== ""
        y: Theme.spacingXs
        x: bubble.mine ? bubble.width - Theme.spacingMd - width : Theme.spacingMd
        width: Math.min(bubbleText.implicitWidth + 2 * 10, bubble.maxBubble)
        height: bubbleText.contentHeight + 2 * 8
        radius: Theme.radiusMd
        color: bubble.mine ? Theme.bubbleMe : Theme.bubblePeer

        // Read-only and selectable: a person copies an address or a code
        // out of a message (drag to select, Ctrl+C, or the context menu).
        TextEdit {
            id: bubbleText
            objectName: "bubbleText"
            x: 10
            y: 8
            width: textBox.width - 2 * 10
            text: bubble.body
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
            color: bubble.mine ? Theme.bubbleMeText : Theme.bubblePeerText
            selectionColor: Theme.accent
            selectedTextColor: Theme.textOnAccent
            font.pixelSize: Theme.fontMd
            Accessible.role: Accessible.StaticText
            Accessible.name: (bubble.mine ? "我：" : "对方：") + text

            // The selection, or the whole message when nothing is selected.
            function copyShown() {
                if (selectedText !== "") {
                    copy()
                    return
                }
                selectAll()
                copy()
                deselect()
            }

            Keys.onShortcutOverride: (event) => event.accepted = event.matches(StandardKey.Copy)
            Keys.onPressed: (event) => {
                if (event.matches(StandardKey.Copy)) {
                    copyShown()
                    event.accepted = true
                }
            }

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: {
                    bubbleText.forceActiveFocus()
                    copyMenu.popup()
                }
            }

            Menu {
                id: copyMenu
                objectName: "bubbleMenu"
                MenuItem {
                    objectName: "copyItem"
                    text: "复制"
                    onTriggered: bubbleText.copyShown()
                }
            }
        }
    }

    // A text the engine could not deliver must not look like one it did.
    Text {
        id: failedNote
        objectName: "textFailed"
        textFormat: Text.PlainText
        visible: textBox.visible && bubble.modelData && bubble.modelData.state === "failed"
        anchors.top: textBox.bottom
        anchors.topMargin: 2
        anchors.right: bubble.mine ? textBox.right : undefined
        anchors.left: bubble.mine ? undefined : textBox.left
        text: "发送失败"
        color: Theme.danger
        font.pixelSize: Theme.fontXs
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // -- file card --
    Rectangle {
        id: card
        visible: bubble.kind === "file"
        y: Theme.spacingXs
        x: bubble.mine ? bubble.width - Theme.spacingMd - width : Theme.spacingMd
        width: 250
        height: 64 + (actions.visible ? actions.height : 0)
        radius: Theme.radiusMd
        color: bubble.mine ? Theme.bubbleMe : Theme.bubblePeer
        border.width: 1
        border.color: bubble.mine ? Theme.bubbleMe : Theme.border
        Accessible.role: Accessible.StaticText
        Accessible.name: "文件 " + bubble.body + (bubble.stateLabel !== "" ? "，" + bubble.stateLabel : "")

        // A drawn document: a sheet with three text lines.
        Rectangle {
            id: sheet
            x: 10
            y: (64 - height) / 2
            width: 26
            height: 32
            radius: 2
            color: Theme.surface
            border.width: 1
            border.color: Theme.borderStrong

            Column {
                anchors.centerIn: parent
                spacing: 3
                Repeater {
                    model: [14, 11, 8]
                    Rectangle {
                        required property int modelData
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: modelData
                        height: 1
                        color: Theme.textMuted
                    }
                }
            }
        }

        Column {
            anchors.left: sheet.right
            anchors.leftMargin: Theme.spacingSm
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: sheet.verticalCenter
            spacing: 2

            Text {
                objectName: "fileName"
                width: parent.width
                text: bubble.body
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: bubble.mine ? Theme.bubbleMeText : Theme.bubblePeerText
                font.pixelSize: Theme.fontMd
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "fileState"
                textFormat: Text.PlainText
                width: parent.width
                // Without a label the name alone is centred on the card.
                visible: text !== ""
                text: bubble.stateLabel
                color: Theme.textMuted
                font.pixelSize: Theme.fontXs
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // What arrived can be opened from where it is shown. An entry
        // recorded before the landed path was kept offers its folder only.
        Row {
            id: actions
            objectName: "fileActions"
            visible: bubble.landedPath !== "" || bubble.landedFolder !== ""
            anchors.left: parent.left
            anchors.leftMargin: 10 + sheet.width + Theme.spacingSm - 6
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 4
            height: 24
            spacing: 0
            AppButton {
                objectName: "openFile"
                visible: bubble.landedPath !== ""
                variant: "link"
                implicitHeight: 24
                leftPadding: 6
                rightPadding: 6
                text: "打开"
                onClicked: Kestro.openReceivedFile(bubble.landedPath)
            }
            AppButton {
                objectName: "showInFolder"
                variant: "link"
                implicitHeight: 24
                leftPadding: 6
                rightPadding: 6
                text: "在文件夹中显示"
                onClicked: Kestro.showInFolder(bubble.landedPath, bubble.landedFolder)
            }
        }

        HoverHandler {
            id: cardHover
        }
        TapHandler {
            onDoubleTapped: if (bubble.landedPath !== "") Kestro.openReceivedFile(bubble.landedPath)
        }
        // The name came from the peer: the tip shows it as plain text, where
        // the attached tip would read markup in it.
        ToolTip {
            id: nameTip
            objectName: "fileNameTip"
            visible: cardHover.hovered && bubble.body !== ""
            delay: 500
            text: bubble.body
            contentItem: Text {
                text: nameTip.text
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                color: Theme.textPrimary
                font.pixelSize: Theme.fontSm
            }
        }
    }
}
