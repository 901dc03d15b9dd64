// The conversation page against a real bridge and real peers, driven by
// clicks and keys: pairing by typed address, messages both ways, dropping
// files, removing the friend, and the LAN scan of the add-friend dialog.
// The cases build on each other in name order (one peer, paired once).
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtTest
import Kestro
import "../shared"

Item {
    id: root
    width: 1020
    height: 620

    ChatPage {
        id: page
        anchors.fill: parent
    }

    // The window's comparison dialog, wired the way the main window wires it.
    SasDialog {
        id: sas
    }
    Connections {
        target: Kestro
        function onSasReady(code) {
            sas.code = code
            sas.open()
        }
        function onPaired() { sas.close() }
        function onSecurityAlarm() { sas.close() }
    }

    SignalSpy {
        id: errors
        target: Kestro
        signalName: "errorOccurred"
    }
    SignalSpy {
        id: notifications
        target: Kestro
        signalName: "notificationRequested"
    }

    TextMetrics { id: metrics }

    // The conversations the transfer strip showed in, as it appeared: a
    // transfer of a few MiB may be over before a poll would see it.
    Connections {
        id: stripWatch
        property var shownFor: []
        target: null
        function onVisibleChanged() {
            if (target.visible)
                shownFor = shownFor.concat([Kestro.activePeer])
        }
    }
    SignalSpy {
        id: arrivals
        target: Kestro
        signalName: "transferFinished"
    }

    GuiTestCase {
        id: test
        name: "ChatPage"
        when: windowShown

        // The LAN peer's name, with markup in it: it must show as typed.
        readonly property string lanName: "<b>西边</b>的电脑"

        function requireNetns() {
            if (!Harness.inNetns)
                skip("opens sockets: run it under scripts/netns-run")
        }

        function buttonIn(box, text) {
            for (let i = 0; i < box.count; ++i) {
                if (box.itemAt(i).text === text)
                    return box.itemAt(i)
            }
            return null
        }

        // The rows the list shows, top to bottom.
        function sessionRows() {
            const view = findChild(page, "sessionListView")
            const rows = []
            for (let i = 0; i < view.contentItem.children.length; ++i) {
                const r = view.contentItem.children[i]
                if (r.objectName.indexOf("session_") === 0 && r.visible)
                    rows.push(r)
            }
            rows.sort((a, b) => a.y - b.y)
            return rows
        }

        function peerRow() {
            const rows = sessionRows()
            for (let i = 0; i < rows.length; ++i) {
                if (rows[i].displayName === Harness.peerName)
                    return rows[i]
            }
            return null
        }

        // The message delegates of the open conversation with this object name.
        function bubbles(kind) {
            const list = findChild(page, "messageList")
            const found = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const b = list.contentItem.children[i]
                if (b.objectName === kind)
                    found.push(b)
            }
            return found
        }

        function test_1_add_friend_by_typed_address() {
            requireNetns()
            verify(Harness.startPeer())
            tryCompare(Harness, "peerListening", true, 15000)

            const empty = findChild(page, "noConversationText")
            compare(empty.text, "还没有联系人。\n在局域网里添加一台设备，之后就能像聊天一样收发文件。")
            click(findChild(page, "noConversationAdd"))
            const dialog = findChild(page, "addFriendDialog")
            tryCompare(dialog, "opened", true)
            compare(Kestro.scanning, true)

            // The own address to hand out (none is known on a namespace's bare loopback).
            const own = Kestro.self.addr ? Kestro.self.addr : ""
            compare(findChild(dialog, "ownAddressField").text, own !== "" ? own : "未就绪")
            compare(findChild(dialog, "copyOwnAddress").enabled, own !== "")

            // Enter in the empty field does nothing and keeps the dialog open.
            const field = findChild(dialog, "manualAddress")
            click(field)
            keyClick(Qt.Key_Return)
            compare(dialog.visible, true)
            compare(findChild(dialog, "manualAdd").enabled, false)

            // A mistyped address is refused where it was typed, and the
            // dialog stays open to correct it.
            const error = findChild(dialog, "addFriendError")
            compare(error.visible, false)
            typeText(field, "192.168.1.20")
            keyClick(Qt.Key_Return)
            tryVerify(() => error.text.indexOf("地址格式不正确") >= 0, 2000, error.text)
            verify(error.visible)
            compare(dialog.visible, true)
            compare(Kestro.scanning, true)

            typeText(field, Harness.peerAddress)
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            compare(Kestro.scanning, false)

            tryCompare(sas, "opened", true, 20000)
            tryVerify(() => Harness.peerSasCode !== "", 10000)
            compare(findChild(sas, "sasCode").text, Harness.peerSasCode)
            // Near its left edge: the window's dialog stretches its buttons
            // over each other, and this part is the match button's alone.
            const match = buttonIn(sas.footer, "一致，继续")
            click(match, 10, match.height / 2)
            tryCompare(sas, "visible", false)

            tryVerify(() => peerRow() !== null, 20000, "the new friend shows in the list: " + Kestro.statusText)
            compare(findChild(page, "noConversationText").text, "选择左侧的联系人开始会话")
            compare(findChild(page, "noConversationAdd").visible, false)
        }

        function test_2_unread_badge_until_opened() {
            requireNetns()
            verify(peerRow() !== null, "needs the friend of the first case")
            compare(Kestro.activePeer, "")
            // The peer writes to this device while no conversation is open.
            Harness.stopPeer()
            Harness.runPeer(["msg", Kestro.self.device_id, "hello from the peer"])
            tryCompare(Harness, "peerCommandExit", 0, 30000)
            verify(Harness.startPeer())
            tryCompare(Harness, "peerListening", true, 15000)

            tryVerify(() => findChild(peerRow(), "unreadBadge").visible, 10000)
            const badge = findChild(peerRow(), "unreadBadge")
            compare(badge.children[0].text, "1")
            compare(findChild(peerRow(), "sessionSummary").text, "hello from the peer")

            click(peerRow())
            tryCompare(Kestro, "activePeer", peerRow().deviceId)
            tryCompare(findChild(peerRow(), "unreadBadge"), "visible", false)
            compare(findChild(page, "chatView").visible, true)
            compare(findChild(page, "chatPeerName").text, Harness.peerName)
            tryVerify(() => bubbles("textBubble").length >= 1)
            const last = bubbles("textBubble")[bubbles("textBubble").length - 1]
            const box = findChild(last, "bubbleBox")
            verify(box.x < last.width / 2, "a peer's bubble sits on the left")
        }

        // While the window is not in front, a message is notified (the spy
        // stands in for the desktop) and the open conversation counts it
        // unread until the window is in front again.
        function test_2b_inactive_window_notifies_and_counts_unread() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the conversation opened by the previous case")
            notifications.clear()
            Kestro.windowActive = false
            try {
                Harness.stopPeer()
                Harness.runPeer(["msg", Kestro.self.device_id, "第一行\n第二行"])
                tryCompare(Harness, "peerCommandExit", 0, 30000)
                verify(Harness.startPeer())
                tryCompare(Harness, "peerListening", true, 15000)
                tryCompare(notifications, "count", 1, 10000)
                compare(notifications.signalArguments[0][0], Harness.peerName)
                compare(notifications.signalArguments[0][1], "第一行")
                tryVerify(() => findChild(peerRow(), "unreadBadge").visible, 5000,
                          "the open conversation counts it unread")
                compare(findChild(peerRow(), "unreadBadge").children[0].text, "1")
            } finally {
                Kestro.windowActive = true
            }
            tryCompare(findChild(peerRow(), "unreadBadge"), "visible", false)
        }

        function test_3_typed_message_becomes_own_bubble() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation of the previous case")
            const input = findChild(page, "messageInput")
            const send = findChild(page, "sendButton")
            typeText(input, "   ")
            compare(send.enabled, false)
            const before = bubbles("textBubble").length

            typeText(input, "see you at nine")
            compare(send.enabled, true)
            keyClick(Qt.Key_Return)
            tryCompare(input, "text", "", 5000)
            tryVerify(() => bubbles("textBubble").length === before + 1, 20000)
            const mine = bubbles("textBubble").filter(b => b.modelData.text === "see you at nine")
            compare(mine.length, 1)
            const box = findChild(mine[0], "bubbleBox")
            verify(box.x > mine[0].width / 2, "an own bubble sits on the right")
        }

        function test_3a_list_follows_the_conversation_to_its_end() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const list = findChild(page, "messageList")
            const input = findChild(page, "messageInput")
            // A short window, so that a few messages overflow the list.
            root.height = 260
            try {
                for (let i = 1; i <= 4; ++i) {
                    const count = list.count
                    typeText(input, "line " + i)
                    keyClick(Qt.Key_Return)
                    tryCompare(input, "text", "", 10000)
                    tryVerify(() => list.count === count + 1, 20000)
                }
                verify(list.contentHeight > list.height, "the conversation overflows the list")
                tryVerify(() => list.atYEnd && list.contentY > 0, 5000, "scrolled to the newest message " + list.contentY + " " + list.originY + " " + list.contentHeight + " " + list.height + " " + list.atYEnd)
                const last = bubbles("textBubble").filter(b => b.modelData.text === "line 4")
                compare(last.length, 1)
                const bottom = last[0].mapToItem(list, 0, last[0].height).y
                verify(bottom <= list.height + 1 && bottom > 0, "the newest bubble is in view: " + bottom)
                // Shrinking the view keeps the newest message in view.
                wait(600)
                root.height = 230
                tryVerify(() => list.atYEnd, 3000, "still at the end after shrinking")
            } finally {
                root.height = 620
            }
        }

        // Shift+Enter starts a new line, Enter sends both lines as one
        // message; a received text is copied whole from its context menu, a
        // selection of it with Ctrl+C.
        function test_3c_multi_line_message_and_copy() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const input = findChild(page, "messageInput")
            typeText(input, "first line")
            keyClick(Qt.Key_Return, Qt.ShiftModifier)
            for (const c of "second line")
                keyClick(c)
            compare(input.text, "first line\nsecond line")
            verify(input.height > findChild(page, "pickFilesButton").height, "the box grew to two lines")
            keyClick(Qt.Key_Return)
            tryCompare(input, "text", "", 10000)
            tryVerify(() => bubbles("textBubble").some(b => b.modelData.text === "first line\nsecond line"), 20000)
            const own = bubbles("textBubble").filter(b => b.modelData.text === "first line\nsecond line")[0]
            compare(findChild(own, "bubbleText").lineCount, 2)

            const received = bubbles("textBubble").filter(b => b.modelData.text === "hello from the peer")[0]
            const text = findChild(received, "bubbleText")
            click(text, text.width / 2, text.height / 2, Qt.RightButton)
            const menu = findChild(received, "bubbleMenu")
            tryCompare(menu, "opened", true)
            compare(menu.itemAt(0).text, "复制")
            click(menu.itemAt(0))
            tryCompare(menu, "visible", false)
            compare(Harness.clipboardText(), "hello from the peer")

            // A selection made with the mouse, copied with Ctrl+C.
            text.select(6, 10)
            text.forceActiveFocus()
            keySequence(StandardKey.Copy)
            compare(Harness.clipboardText(), "from")
        }

        function test_3b_file_picker_opens_for_the_open_conversation() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const picker = findChild(page, "filePicker")
            click(findChild(page, "pickFilesButton"))
            tryCompare(picker, "visible", true)
            compare(picker.title, "选择要发送的文件")
            compare(picker.fileMode, FileDialog.OpenFiles)
            picker.close()
            tryCompare(picker, "visible", false)
        }

        function test_4_dropped_files_reach_the_peer() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const view = findChild(page, "chatView")
            const first = Harness.makeFile("report.pdf", 300000, 1)
            const second = Harness.makeFile("photo.jpg", 70000, 2)
            verify(first !== "" && second !== "")

            Harness.dragUrlsOver(view, [first, second])
            const overlay = findChild(page, "dropOverlay")
            tryCompare(overlay, "visible", true)
            compare(overlay.children[0].text, "松手即发送给「" + Harness.peerName + "」")
            verify(Harness.dropHere(view), "a drop with file URLs is accepted")
            tryCompare(overlay, "visible", false)

            tryVerify(() => bubbles("fileCard").length === 2, 30000, "two file cards")
            tryVerify(() => Harness.peerHolds(first) && Harness.peerHolds(second), 30000,
                      "the peer holds both files byte for byte")
            tryCompare(Kestro, "busy", false, 30000)
            const names = bubbles("fileCard").map(c => findChild(c, "fileName").text).sort()
            compare(names.length, 2)
            verify(names[0].indexOf("photo") >= 0 && names[1].indexOf("report") >= 0, names.join(","))
        }

        // A file the peer sends lands here; its card opens it and shows its
        // folder, and says so when the file was deleted since.
        function test_4b_received_file_opens_from_its_card() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const file = Harness.makeFile("会议纪要.txt", 5000, 7)
            Harness.stopPeer()
            Harness.runPeer(["send", Kestro.self.device_id, decodeURIComponent(file.replace("file://", ""))])
            tryCompare(Harness, "peerCommandExit", 0, 30000)
            verify(Harness.startPeer())
            tryCompare(Harness, "peerListening", true, 15000)

            tryVerify(() => bubbles("fileCard").some(c => c.modelData.side === "peer"), 20000)
            const card = bubbles("fileCard").filter(c => c.modelData.side === "peer")[0]
            const landed = card.modelData.path
            verify(landed && landed.indexOf("会议纪要") >= 0, "the entry carries where it landed: " + landed)
            const open = findChild(card, "openFile")
            verify(open.visible)
            click(open)
            tryVerify(() => Harness.openedUrls.length === 1)
            compare(decodeURIComponent(Harness.openedUrls[0]), "file://" + landed)
            click(findChild(card, "showInFolder"))
            tryVerify(() => Harness.openedUrls.length === 2)
            compare(decodeURIComponent(Harness.openedUrls[1]), "file://" + landed.substring(0, landed.lastIndexOf("/")))

            // Deleted since: the person is told, nothing is opened.
            verify(Harness.removeFile(landed))
            const errors = []
            const listener = (m) => errors.push(m)
            Kestro.errorOccurred.connect(listener)
            click(open)
            Kestro.errorOccurred.disconnect(listener)
            compare(errors, ["文件已被移动或删除：" + landed])
            compare(Harness.openedUrls.length, 2)
        }

        // A folder, dropped or pasted, alone or among files, goes as the
        // files inside it, which land under the folder's name at the peer.
        function test_4c_folder_goes_with_its_files_data() {
            return [
                { tag: "dropped folder", n: 1, paste: false, withFile: false },
                { tag: "pasted folder", n: 2, paste: true, withFile: false },
                { tag: "folder dropped among files", n: 3, paste: false, withFile: true },
                { tag: "folder pasted among files", n: 4, paste: true, withFile: true },
            ]
        }
        function test_4c_folder_goes_with_its_files(data) {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const view = findChild(page, "chatView")
            const album = "相册" + data.n
            const inner = Harness.makeFile(album + "/二〇二四/海边.jpg", 2000, 20 + data.n)
            const top = Harness.makeFile(album + "/说明.txt", 300, 30 + data.n)
            const folder = inner.substring(0, inner.indexOf("/" + album + "/") + album.length + 1)
            const loose = Harness.makeFile("清单" + data.n + ".txt", 300, 40 + data.n)
            const urls = data.withFile ? [loose, folder] : [folder]
            errors.clear()
            if (data.paste) {
                Harness.copyFiles(urls)
                const input = findChild(page, "messageInput")
                typeText(input, "")
                keySequence(StandardKey.Paste)
                compare(input.text, "", "a folder's address is not pasted as text")
            } else {
                Harness.dragUrlsOver(view, urls)
                Harness.dropHere(view)
            }
            tryVerify(() => Harness.peerHolds(inner) && Harness.peerHolds(top), 30000, "the peer holds the folder's files")
            verify(Harness.peerPathOf(inner).endsWith(album + "/二〇二四/海边.jpg"), Harness.peerPathOf(inner))
            verify(Harness.peerPathOf(top).endsWith(album + "/说明.txt"), Harness.peerPathOf(top))
            if (data.withFile)
                tryVerify(() => Harness.peerHolds(loose), 30000, "the peer holds the loose file")
            const names = [album + "/二〇二四/海边.jpg", album + "/说明.txt"].concat(data.withFile ? ["清单" + data.n + ".txt"] : [])
            tryVerify(() => names.every(name => Kestro.chat.some(e => e.kind === "file" && e.text === name)), 30000,
                      "an entry per file, named with its folders")
            tryVerify(() => bubbles("fileCard").some(c => c.modelData.text === names[names.length - 1]), 30000,
                      "the last file's card is on show")
            tryCompare(Kestro, "busy", false, 30000)
            compare(errors.count, 0)
        }

        // Files copied in a file manager and pasted into the message box go
        // like a drop; a text on the clipboard still pastes as text.
        function test_4d_pasted_files_are_sent() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const file = Harness.makeFile("粘贴的表格.xlsx", 40000, 5)
            Harness.copyFiles([file])
            const input = findChild(page, "messageInput")
            typeText(input, "")
            keySequence(StandardKey.Paste)
            compare(input.text, "")
            tryVerify(() => bubbles("fileCard").some(c => c.modelData.text === "粘贴的表格.xlsx"), 30000,
                      "a card for the pasted file")
            tryVerify(() => Harness.peerHolds(file), 30000, "the peer holds the pasted file")
            tryCompare(Kestro, "busy", false, 30000)
        }

        function test_5_drop_without_urls_is_refused() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            const view = findChild(page, "chatView")
            const chatBefore = Kestro.chat.length
            const filesBefore = Harness.peerFileCount()
            Harness.dragTextOver(view, "just some text")
            verify(!Harness.dropHere(view), "a drop without URLs is refused")
            wait(1500)
            compare(Kestro.busy, false)
            compare(Kestro.chat.length, chatBefore)
            compare(Harness.peerFileCount(), filesBefore)
        }

        function test_6_clear_local_history() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            click(findChild(page, "moreButton"))
            const menu = findChild(page, "moreMenu")
            tryCompare(menu, "opened", true)
            const clear = menu.itemAt(0)
            compare(clear.text, "清空本地会话记录")
            compare(menu.itemAt(2).text, "删除好友")
            click(clear)
            tryCompare(findChild(page, "chatEmpty"), "visible", true, 10000)
            compare(findChild(page, "chatEmpty").text, "还没有消息。\n输入内容开始会话，或把文件拖到这里发送。")
        }

        function test_7_remove_open_friend_from_profile() {
            requireNetns()
            verify(Kestro.activePeer !== "", "needs the open conversation")
            click(findChild(page, "profileButton"))
            const info = findChild(page, "peerInfoDialog")
            tryCompare(info, "opened", true)
            compare(findChild(info, "peerName").text, Harness.peerName)
            compare(findChild(info, "peerAddress").text, Harness.peerAddress)
            compare(findChild(info, "peerDeviceId").text, Kestro.activePeer)

            click(findChild(info, "peerRemove"))
            tryCompare(info, "visible", false)
            compare(Kestro.activePeer, "")
            compare(findChild(page, "chatView").visible, false)
            compare(findChild(page, "noConversation").visible, true)
            compare(sessionRows().length, 0)
            // The dialog follows the friend list: its subject is gone.
            compare(findChild(info, "peerName").text, "未命名设备")
            compare(findChild(info, "peerAddress").text, "未知")
        }

        function test_8_lan_scan_finds_a_peer_and_escape_stops_it() {
            requireNetns()
            verify(Harness.startLanPeer(test.lanName), "a veth LAN to a second bridge")
            const dialog = findChild(page, "addFriendDialog")
            click(findChild(page, "sessionAddButton"))
            tryCompare(dialog, "opened", true)
            compare(Kestro.scanning, true)
            compare(findChild(dialog, "scanState").text, "搜索中…")

            tryVerify(() => Harness.lanPeerDeviceId() !== "", 10000)
            const found = findChild(dialog, "foundDevices")
            const rowName = "found_" + Harness.lanPeerDeviceId()
            tryVerify(() => findChild(found.contentItem, rowName) !== null, 20000,
                      "the LAN peer shows up: " + JSON.stringify(Kestro.peers))
            const row = findChild(found.contentItem, rowName)
            // A name heard on the LAN is shown as the characters it is.
            const name = findChild(row, "foundName")
            compare(name.text, test.lanName)
            compare(name.textFormat, Text.PlainText)
            metrics.font = name.font
            metrics.text = test.lanName
            verify(name.contentWidth >= Math.min(name.width, metrics.advanceWidth) * 0.8,
                   "the tags of the name are painted: " + name.contentWidth)
            verify(row.addr.indexOf("10.77.0.2:") === 0, row.addr)
            compare(findChild(row, "foundAdd").enabled, true)

            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(Kestro.scanning, false)
        }

        function test_8b_found_device_added_then_marked_as_friend() {
            requireNetns()
            verify(Harness.lanPeerDeviceId() !== "", "needs the LAN peer of the previous case")
            const dialog = findChild(page, "addFriendDialog")
            const found = findChild(dialog, "foundDevices")
            const rowName = "found_" + Harness.lanPeerDeviceId()
            click(findChild(page, "sessionAddButton"))
            tryCompare(dialog, "opened", true)
            tryVerify(() => findChild(found.contentItem, rowName) !== null, 20000)
            click(findChild(findChild(found.contentItem, rowName), "foundAdd"))
            tryCompare(dialog, "visible", false)
            compare(Kestro.scanning, false)

            tryCompare(sas, "opened", true, 20000)
            const match = buttonIn(sas.footer, "一致，继续")
            click(match, 10, match.height / 2)
            tryVerify(() => sessionRows().some(r => r.displayName === test.lanName), 20000)

            // Found again, it is a friend now and cannot be added twice.
            click(findChild(page, "sessionAddButton"))
            tryCompare(dialog, "opened", true)
            tryVerify(() => findChild(found.contentItem, rowName) !== null, 20000)
            const row = findChild(found.contentItem, rowName)
            compare(findChild(row, "foundName").text, test.lanName + "（已是好友）")
            compare(findChild(row, "foundAdd").enabled, false)
            click(findChild(dialog, "addFriendClose"))
            tryCompare(dialog, "visible", false)
            compare(Kestro.scanning, false)
        }

        function test_9_friend_request_from_the_peer() {
            requireNetns()
            compare(peerRow(), null, "needs the friend removed by the earlier case")
            // The peer forgets this device too and asks again, from its side.
            Harness.stopPeer()
            Harness.runPeer(["unfriend", Kestro.self.device_id])
            tryCompare(Harness, "peerCommandExit", 0, 15000)
            const request = findChild(page, "friendRequestDialog")

            // Refused first: the peer's pairing ends without a friend on either side.
            Harness.runPeer(["pair", "127.0.0.1:47811"])
            tryCompare(sas, "opened", true, 20000)
            let match = buttonIn(sas.footer, "一致，继续")
            click(match, 10, match.height / 2)
            tryCompare(request, "opened", true, 20000)
            click(findChild(request, "requestReject"))
            tryCompare(request, "visible", false)
            tryVerify(() => Harness.peerCommandExit >= 0, 20000)
            verify(Harness.peerCommandExit !== 0, "the peer's pairing fails: " + Harness.peerOutput)
            compare(peerRow(), null)

            Harness.runPeer(["pair", "127.0.0.1:47811"])
            tryCompare(sas, "opened", true, 20000)
            match = buttonIn(sas.footer, "一致，继续")
            click(match, 10, match.height / 2)
            tryCompare(request, "opened", true, 20000)
            compare(findChild(request, "requestName").text, Harness.peerName)
            // It waits for an answer: Escape does not close it.
            keyClick(Qt.Key_Escape)
            compare(request.visible, true)
            click(findChild(request, "requestAccept"))
            tryCompare(request, "visible", false)
            tryCompare(Harness, "peerCommandExit", 0, 20000)
            tryVerify(() => peerRow() !== null, 10000, "the friend is back in the list")
        }

        // A file arriving shows its transfer strip in the sender's
        // conversation, and in no other one that happens to be open.
        function test_9b_incoming_transfer_shows_in_its_senders_conversation() {
            requireNetns()
            verify(peerRow() !== null && sessionRows().some(r => r.displayName === test.lanName),
                   "needs both friends of the earlier cases")
            stripWatch.target = findChild(page, "progressStrip")
            const receive = (name, seed) => {
                const file = Harness.makeFile(name, 6 * 1024 * 1024, seed)
                Harness.stopPeer()
                const before = arrivals.count
                Harness.runPeer(["send", Kestro.self.device_id, decodeURIComponent(file.replace("file://", ""))])
                tryCompare(Harness, "peerCommandExit", 0, 60000)
                tryVerify(() => arrivals.count > before, 30000)
                tryCompare(Kestro, "busy", false, 30000)
            }

            // Another friend's conversation is open: it never shows the strip.
            click(sessionRows().filter(r => r.displayName === test.lanName)[0])
            tryVerify(() => Kestro.activePeer === Harness.lanPeerDeviceId())
            stripWatch.shownFor = []
            receive("给别人看的.bin", 21)
            compare(stripWatch.shownFor, [])

            // The sender's own conversation shows it.
            click(peerRow())
            tryVerify(() => Kestro.activePeer !== Harness.lanPeerDeviceId() && Kestro.activePeer !== "")
            const sender = Kestro.activePeer
            stripWatch.shownFor = []
            receive("给我看的.bin", 22)
            verify(stripWatch.shownFor.length > 0, "the strip showed in the sender's conversation")
            verify(stripWatch.shownFor.every(id => id === sender), stripWatch.shownFor.join())
            compare(findChild(page, "progressStrip").visible, false, "gone once the transfer ended")
            verify(Harness.startPeer())
        }
    }
}
