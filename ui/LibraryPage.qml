// The team library workspace: the account and the libraries on the left
// (LibrarySidebar), the selected library's heading, quota and tabs on the
// right, whose files, members and audit log are parts of their own
// (LibraryFilesTab, LibraryMembersTab, LibraryAuditTab).
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Item {
    id: page
    objectName: "libraryPage"

    // 0 files, 1 members, 2 audit
    property int tab: 0
    readonly property var currentLib: Hub.currentLibrary
    readonly property string libName: page.currentLib && page.currentLib.name ? String(page.currentLib.name) : ""
    readonly property string myRole: Hub.myRole

    readonly property real quotaBytes: page.numberOf("quotaBytes")
    readonly property real usedBytes: page.numberOf("usedBytes")
    readonly property real usedRatio: page.quotaBytes > 0 ? page.usedBytes / page.quotaBytes : 0
    readonly property string usageText: LibraryFormat.sizeLabel(page.usedBytes) + " / "
                                        + (page.quotaBytes > 0 ? LibraryFormat.sizeLabel(page.quotaBytes) : "不限")

    // One tab of the tab bar; a click selects it.
    component TabLabel: Item {
        id: tabItem
        required property int index
        required property string label
        readonly property bool active: page.tab === index
        objectName: "tab" + index
        width: tabText.implicitWidth + Theme.spacingSm
        height: parent.height
        Accessible.role: Accessible.PageTab
        Accessible.name: label
        Text {
            id: tabText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: tabItem.label
            color: tabItem.active ? Theme.accent : Theme.textSecondary
            font.pixelSize: Theme.fontMd
            font.bold: tabItem.active
        }
        Rectangle {
            visible: tabItem.active
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            color: Theme.accent
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: page.tab = tabItem.index
        }
    }

    // A number of the current library, 0 when there is none or it lacks the key.
    function numberOf(key) {
        const lib = Hub.currentLibrary
        if (!lib || lib[key] === undefined || lib[key] === null)
            return 0
        const value = Number(lib[key])
        return isFinite(value) ? value : 0
    }

    function uploadUrls(urls) {
        const list = []
        for (let i = 0; i < urls.length; ++i)
            list.push(String(urls[i]))
        if (list.length > 0)
            Hub.uploadFiles(list)
    }

    function closeDialogs() {
        accountDialog.close()
        createDialog.close()
        memberDialog.close()
        picker.close()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.bg
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // ---- sidebar ------------------------------------------------------
        LibrarySidebar {
            Layout.preferredWidth: 246
            Layout.fillHeight: true
            onSignInRequested: accountDialog.openFor(0)
            onNewLibraryRequested: createDialog.openFresh()
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.border
        }

        // ---- content ------------------------------------------------------
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Signed out
            ColumnLayout {
                objectName: "signedOutState"
                visible: !Hub.signedIn
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * Theme.spacingXl, 460)
                spacing: Theme.spacingMd
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "共享库需要登录团队服务端"
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontXl
                    font.bold: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    text: "库里的文件存放在贵单位自己部署的服务器上，全程加密。\n登录后即可加入团队库、上传与取用。"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontMd
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                AppButton {
                    objectName: "signInButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: Theme.spacingSm
                    variant: "primary"
                    text: "登录 / 注册"
                    onClicked: accountDialog.openFor(0)
                }
                Text {
                    objectName: "serverUrlText"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: Hub.serverUrl
                    color: Theme.textMuted
                    font.family: Theme.monoFamily
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "服务端 " + text
                }
            }

            // Signed in, nothing selected
            Text {
                objectName: "noSelectionText"
                textFormat: Text.PlainText
                visible: Hub.signedIn && Hub.currentLibId === ""
                anchors.centerIn: parent
                text: "选择左侧的库，或新建一座"
                color: Theme.textMuted
                font.pixelSize: Theme.fontMd
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // A library selected
            ColumnLayout {
                objectName: "libraryState"
                visible: Hub.signedIn && Hub.currentLibId !== ""
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 76
                    color: Theme.surface
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    ColumnLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingLg
                        anchors.rightMargin: Theme.spacingLg
                        anchors.topMargin: Theme.spacingMd
                        anchors.bottomMargin: Theme.spacingMd
                        spacing: Theme.spacingSm

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingSm
                            Text {
                                objectName: "libraryTitle"
                                textFormat: Text.PlainText
                                // The whole name where there is room; when the row is
                                // short the name and the id give way, never the buttons.
                                Layout.fillWidth: true
                                // Whole pixels: a width rounded below the text's own
                                // width would elide a name that fits.
                                Layout.preferredWidth: Math.ceil(implicitWidth)
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                Layout.minimumWidth: Math.min(implicitWidth, 80)
                                elide: Text.ElideRight
                                text: page.libName
                                color: Theme.textPrimary
                                font.pixelSize: Theme.fontXl
                                font.bold: true
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            Rectangle {
                                objectName: "roleChip"
                                Layout.preferredHeight: 20
                                Layout.preferredWidth: roleText.implicitWidth + 2 * Theme.spacingSm
                                radius: Theme.radiusSm
                                color: page.myRole === "admin" ? Theme.accentSoft : Theme.surfaceAlt
                                border.width: page.myRole === "admin" ? 1 : 0
                                border.color: Theme.accentLine
                                Text {
                                    id: roleText
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: LibraryFormat.roleLabel(page.myRole)
                                    color: page.myRole === "admin" ? Theme.accent : Theme.textSecondary
                                    font.pixelSize: Theme.fontXs
                                    font.bold: true
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: "角色 " + text
                                }
                            }
                            Text {
                                objectName: "libraryIdText"
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                // Whole pixels: a width rounded below the text's own
                                // width would elide a name that fits.
                                Layout.preferredWidth: Math.ceil(implicitWidth)
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                Layout.minimumWidth: 0
                                visible: page.libName !== ""
                                elide: Text.ElideRight
                                text: Hub.currentLibId
                                color: Theme.textMuted
                                font.family: Theme.monoFamily
                                font.pixelSize: Theme.fontXs
                                Accessible.role: Accessible.StaticText
                                Accessible.name: "库编号 " + text
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            AppButton {
                                objectName: "refreshButton"
                                Layout.minimumWidth: implicitWidth
                                text: "刷新"
                                onClicked: {
                                    Hub.refreshLibraries()
                                    Hub.refreshFiles()
                                    Hub.refreshMembers()
                                }
                            }
                            AppButton {
                                objectName: "verifyButton"
                                Layout.minimumWidth: implicitWidth
                                text: "一致性自检"
                                onClicked: Hub.verifyLibrary()
                            }
                            AppButton {
                                objectName: "uploadButton"
                                Layout.minimumWidth: implicitWidth
                                variant: "primary"
                                text: "上传文件"
                                enabled: Hub.writable && !Hub.busy
                                onClicked: picker.open()
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingMd
                            Rectangle {
                                id: track
                                objectName: "quotaTrack"
                                Layout.fillWidth: true
                                Layout.preferredHeight: 4
                                radius: 2
                                color: Theme.surfaceAlt
                                Rectangle {
                                    objectName: "quotaFill"
                                    height: parent.height
                                    radius: 2
                                    width: parent.width * (page.quotaBytes > 0 ? Math.min(1, page.usedRatio) : 1)
                                    color: page.usedRatio > 0.9 ? Theme.danger
                                         : page.usedRatio > 0.75 ? Theme.warning : Theme.accent
                                }
                            }
                            Text {
                                objectName: "quotaText"
                                textFormat: Text.PlainText
                                text: page.usageText
                                color: Theme.textSecondary
                                font.family: Theme.monoFamily
                                font.pixelSize: Theme.fontXs
                                Accessible.role: Accessible.StaticText
                                Accessible.name: "已用 " + text
                            }
                        }
                    }
                }

                // Tab bar
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 34
                    color: Theme.panel
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: Theme.spacingLg
                        height: parent.height
                        spacing: Theme.spacingLg
                        TabLabel { index: 0; label: "文件" }
                        TabLabel { index: 1; label: "成员" }
                        TabLabel { index: 2; label: "审计" }
                    }
                }

                StackLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: page.tab

                    LibraryFilesTab {
                        onFilesDropped: urls => page.uploadUrls(urls)
                    }
                    LibraryMembersTab {
                        onAddMemberRequested: memberDialog.open()
                    }
                    LibraryAuditTab {}
                }

                // Long uploads and downloads show how far they are, here as
                // well as in the floating strip.
                LibraryTransferBar {
                    Layout.fillWidth: true
                    Layout.preferredHeight: visible ? 36 : 0
                }
            }
        }
    }

    AccountDialog { id: accountDialog }
    CreateLibraryDialog { id: createDialog }
    AddMemberDialog { id: memberDialog }

    FileDialog {
        id: picker
        title: "选择要入库的文件"
        fileMode: FileDialog.OpenFiles
        onAccepted: page.uploadUrls(picker.selectedFiles)
    }
}
