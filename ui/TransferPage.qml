// The transfer records page: one table of what was sent and received (the
// bridge's transfer records), with the last saved path and "清空提示".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: page
    objectName: "transferPage"

    // Fixed column widths: header and rows are placed by x so they line up.
    // The time column is 108 wide, or as wide as a full date needs in this
    // platform's fixed-pitch font (wider than Consolas on Linux), so that a
    // date from another year never runs into the state.
    readonly property int directionWidth: 48
    readonly property int timeWidth: Math.max(108, Math.ceil(fullDateMetrics.advanceWidth) + 2)
    readonly property int stateWidth: 88

    TextMetrics {
        id: fullDateMetrics
        font.family: Theme.monoFamily
        font.pixelSize: Theme.fontSm
        text: "0000-00-00 00:00"
    }

    // "hh:mm" today, "MM-dd hh:mm" earlier this year, the full date before.
    function timeText(ts) {
        const ms = Number(ts)
        if (!ms)
            return ""
        const when = new Date(ms)
        const now = new Date()
        if (when.toDateString() === now.toDateString())
            return Qt.formatDateTime(when, "hh:mm")
        if (when.getFullYear() === now.getFullYear())
            return Qt.formatDateTime(when, "MM-dd hh:mm")
        return Qt.formatDateTime(when, "yyyy-MM-dd hh:mm")
    }

    function directionText(sender) {
        return sender === "me" ? "发送" : sender === "peer" ? "接收" : "系统"
    }

    function directionColor(sender) {
        return sender === "me" ? Theme.accent : sender === "peer" ? Theme.success : Theme.textMuted
    }

    readonly property var stateTexts: ({
        "pending": "待发送",
        "queuedOffline": "对方离线",
        "sent": "已发出",
        "delivered": "已送达",
        "failed": "失败",
        "ok": "完成"
    })

    function stateText(state) {
        return stateTexts.hasOwnProperty(state) ? stateTexts[state] : ""
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingMd
        spacing: Theme.spacingSm

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingSm

            AppButton {
                objectName: "directSendButton"
                text: "按地址发送…"
                onClicked: page.ApplicationWindow.window.openDirectSend()
            }
            Text {
                objectName: "lastSavedText"
                textFormat: Text.PlainText
                visible: Kestro.lastSavedPath !== ""
                Layout.fillWidth: true
                text: "最近保存：%1".arg(Kestro.lastSavedPath)
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                elide: Text.ElideMiddle
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                visible: Kestro.lastSavedPath === ""
                Layout.fillWidth: true
            }
            AppButton {
                objectName: "clearNoticesButton"
                text: "清空提示"
                // Only this session's own records go; with none it has nothing to do.
                enabled: Kestro.hasSessionRecords
                onClicked: Kestro.clearTimeline()
                ToolTip.visible: hovered
                ToolTip.text: "只清掉本页的系统提示，不删除任何已落盘文件，也不清会话记录"
            }
        }

        SectionPanel {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: "传输记录"

            Item {
                id: table
                anchors.fill: parent

                Rectangle {
                    id: tableHeader
                    width: parent.width
                    height: 24
                    color: Theme.surfaceAlt

                    component HeaderLabel: Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.textSecondary
                        font.pixelSize: Theme.fontSm
                        Accessible.role: Accessible.ColumnHeader
                        Accessible.name: text
                    }
                    HeaderLabel { x: Theme.spacingSm; text: "方向" }
                    HeaderLabel { x: Theme.spacingSm + page.directionWidth + Theme.spacingSm; text: "内容" }
                    HeaderLabel {
                        x: tableHeader.width - page.stateWidth - page.timeWidth - 2 * Theme.spacingSm
                        text: "时间"
                    }
                    HeaderLabel { x: tableHeader.width - page.stateWidth - Theme.spacingSm; text: "状态" }
                }

                ListView {
                    id: rows
                    objectName: "transferRows"
                    anchors.top: tableHeader.bottom
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    clip: true
                    spacing: 0
                    model: Kestro.timeline
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        required property int index
                        readonly property string sender: modelData.sender ?? ""
                        readonly property string recordState: modelData.state ?? ""
                        readonly property string landedPath: modelData.path ?? ""
                        readonly property string landedFolder: modelData.folder ?? ""

                        width: ListView.view.width
                        height: 26
                        color: index % 2 === 1 ? Theme.surfaceAlt : "transparent"
                        Accessible.role: Accessible.Row
                        Accessible.name: [direction.text, content.text, time.text, stateCell.text].join(" ")

                        Text {
                            id: direction
                            objectName: "directionCell"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            x: Theme.spacingSm
                            width: page.directionWidth
                            text: page.directionText(row.sender)
                            color: page.directionColor(row.sender)
                            font.pixelSize: Theme.fontSm
                        }
                        Text {
                            id: content
                            objectName: "contentCell"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            x: Theme.spacingSm + page.directionWidth + Theme.spacingSm
                            width: row.width - page.directionWidth - page.timeWidth - page.stateWidth - 5 * Theme.spacingSm
                                   - (rowActions.visible ? rowActions.width + Theme.spacingSm : 0)
                            text: row.modelData.text ?? ""
                            color: Theme.textPrimary
                            font.pixelSize: Theme.fontSm
                            elide: Text.ElideMiddle
                        }
                        // A received file opens from its record, as from its card.
                        Row {
                            id: rowActions
                            objectName: "recordActions"
                            visible: row.landedPath !== "" || row.landedFolder !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            x: content.x + content.width + Theme.spacingSm
                            AppButton {
                                objectName: "recordOpen"
                                visible: row.landedPath !== ""
                                variant: "link"
                                implicitHeight: 22
                                leftPadding: 4
                                rightPadding: 4
                                text: "打开"
                                onClicked: Kestro.openReceivedFile(row.landedPath)
                            }
                            AppButton {
                                objectName: "recordShowInFolder"
                                variant: "link"
                                implicitHeight: 22
                                leftPadding: 4
                                rightPadding: 4
                                text: "在文件夹中显示"
                                onClicked: Kestro.showInFolder(row.landedPath, row.landedFolder)
                            }
                        }
                        Text {
                            id: time
                            objectName: "timeCell"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            x: row.width - page.stateWidth - page.timeWidth - 2 * Theme.spacingSm
                            width: page.timeWidth
                            text: page.timeText(row.modelData.ts)
                            color: Theme.textMuted
                            font.pixelSize: Theme.fontSm
                            font.family: Theme.monoFamily
                        }
                        Text {
                            id: stateCell
                            objectName: "stateCell"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            x: row.width - page.stateWidth - Theme.spacingSm
                            width: page.stateWidth
                            text: page.stateText(row.recordState)
                            color: row.recordState === "failed" ? Theme.danger : Theme.textMuted
                            font.pixelSize: Theme.fontSm
                        }
                    }
                }

                // Outside the list, so it stays centred while the list is empty.
                Text {
                    objectName: "emptyText"
                    textFormat: Text.PlainText
                    anchors.centerIn: rows
                    visible: Kestro.timeline.length === 0
                    text: "暂无传输记录"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
