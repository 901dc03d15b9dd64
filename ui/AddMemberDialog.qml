// Adding a member to the selected library by number, with the role they get.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: memberDialog
    objectName: "addMemberDialog"
    title: "添加成员"
    width: 380
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    readonly property var roles: ["write", "read", "admin"]

    function submit() {
        const number = memberNumber.text.trim()
        if (number === "")
            return
        Hub.addMember(number, memberDialog.roles[memberRole.currentIndex])
        memberNumber.text = ""
        memberDialog.close()
    }

    onAboutToShow: memberRole.currentIndex = 0
    onOpened: memberNumber.forceActiveFocus()

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.border
        radius: Theme.radiusMd
    }
    header: Label {
        text: memberDialog.title
        padding: Theme.spacingLg
        bottomPadding: 0
        color: Theme.textPrimary
        font.pixelSize: Theme.fontLg
        font.bold: true
        Accessible.role: Accessible.TitleBar
        Accessible.name: text
    }
    footer: Item {
        implicitHeight: memberFooter.implicitHeight + Theme.spacingLg
        RowLayout {
            id: memberFooter
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.rightMargin: Theme.spacingLg
            spacing: Theme.spacingSm
            AppButton {
                objectName: "memberCancel"
                text: "取消"
                onClicked: memberDialog.close()
            }
            AppButton {
                objectName: "memberConfirm"
                variant: "primary"
                text: "加入"
                onClicked: memberDialog.submit()
            }
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: Theme.spacingSm
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "输入对方的 8 位岚石号。对方无需确认即可加入，成员变更会写入审计。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppTextField {
            id: memberNumber
            objectName: "memberNumberField"
            Layout.fillWidth: true
            placeholderText: "岚石号，如 10234567"
            font.family: Theme.monoFamily
            onAccepted: memberDialog.submit()
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingSm
            Text {
                textFormat: Text.PlainText
                text: "角色"
                color: Theme.textSecondary
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ComboBox {
                id: memberRole
                objectName: "memberRoleBox"
                Layout.fillWidth: true
                implicitHeight: 32
                model: ["可写", "只读", "管理员"]
                font.pixelSize: Theme.fontSm
                Accessible.name: "角色"
                contentItem: Text {
                    textFormat: Text.PlainText
                    leftPadding: Theme.spacingSm + 2
                    verticalAlignment: Text.AlignVCenter
                    text: memberRole.displayText
                    color: Theme.textPrimary
                    font: memberRole.font
                }
                background: Rectangle {
                    radius: Theme.radiusSm
                    color: Theme.surface
                    border.width: 1
                    border.color: memberRole.activeFocus || memberRole.popup.visible ? Theme.accent : Theme.border
                }
                delegate: ItemDelegate {
                    required property string modelData
                    required property int index
                    width: memberRole.width
                    highlighted: memberRole.highlightedIndex === index
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: modelData
                        color: Theme.textPrimary
                        font: memberRole.font
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        color: highlighted ? Theme.itemSelected : Theme.surface
                    }
                }
                popup.background: Rectangle {
                    color: Theme.surface
                    border.color: Theme.border
                    radius: Theme.radiusSm
                }
            }
        }
    }
}
