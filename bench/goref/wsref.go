// The Go reference of bench/ws_bench.sh: a websocket topic server written
// on net/http alone. A client's text frame {"__topic":"/cmd","cmd":
// "subscribe","channels":"a,b"} subscribes it (answered {"code":0,"msg":
// "succ"}); any other text frame with "__topic" goes, framed once, to every
// subscriber of that topic, each connection writing from a goroutine of its
// own. Prints "listening <addr>" once it listens.
//
//	go build -o wsref bench/goref/wsref.go
//	wsref 127.0.0.1:0
package main

import (
	"bufio"
	"crypto/sha1"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
)

type conn struct {
	c   net.Conn
	out chan []byte // whole frames
}

type hub struct {
	mu     sync.RWMutex
	topics map[string]map[*conn]struct{}
}

func (h *hub) subscribe(c *conn, topics []string) {
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, t := range topics {
		if h.topics[t] == nil {
			h.topics[t] = map[*conn]struct{}{}
		}
		h.topics[t][c] = struct{}{}
	}
}

func (h *hub) drop(c *conn) {
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, subs := range h.topics {
		delete(subs, c)
	}
}

func (h *hub) publish(topic string, frame []byte) {
	h.mu.RLock()
	defer h.mu.RUnlock()
	for c := range h.topics[topic] {
		select {
		case c.out <- frame:
		default: // a subscriber that does not read loses the message
		}
	}
}

func frame(opcode byte, payload []byte) []byte {
	n := len(payload)
	var head []byte
	switch {
	case n < 126:
		head = []byte{0x80 | opcode, byte(n)}
	case n < 65536:
		head = []byte{0x80 | opcode, 126, 0, 0}
		binary.BigEndian.PutUint16(head[2:], uint16(n))
	default:
		head = make([]byte, 10)
		head[0], head[1] = 0x80|opcode, 127
		binary.BigEndian.PutUint64(head[2:], uint64(n))
	}
	return append(head, payload...)
}

// readFrame answers the opcode and unmasked payload of one whole frame.
func readFrame(r *bufio.Reader) (byte, []byte, error) {
	var h [2]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return 0, nil, err
	}
	n := uint64(h[1] & 0x7f)
	switch n {
	case 126:
		var b [2]byte
		if _, err := io.ReadFull(r, b[:]); err != nil {
			return 0, nil, err
		}
		n = uint64(binary.BigEndian.Uint16(b[:]))
	case 127:
		var b [8]byte
		if _, err := io.ReadFull(r, b[:]); err != nil {
			return 0, nil, err
		}
		n = binary.BigEndian.Uint64(b[:])
	}
	if n > 1<<20 {
		return 0, nil, errors.New("frame too large")
	}
	var mask [4]byte
	masked := h[1]&0x80 != 0
	if masked {
		if _, err := io.ReadFull(r, mask[:]); err != nil {
			return 0, nil, err
		}
	}
	p := make([]byte, n)
	if _, err := io.ReadFull(r, p); err != nil {
		return 0, nil, err
	}
	if masked {
		for i := range p {
			p[i] ^= mask[i%4]
		}
	}
	return h[0] & 0x0f, p, nil
}

func main() {
	addr := "127.0.0.1:0"
	if len(os.Args) > 1 {
		addr = os.Args[1]
	}
	h := &hub{topics: map[string]map[*conn]struct{}{}}
	succ := frame(1, []byte(`{"code":0,"msg":"succ"}`))
	http.HandleFunc("/ws", func(w http.ResponseWriter, r *http.Request) {
		key := r.Header.Get("Sec-WebSocket-Key")
		if !strings.EqualFold(r.Header.Get("Upgrade"), "websocket") || key == "" {
			http.Error(w, "not a websocket request", http.StatusBadRequest)
			return
		}
		sum := sha1.Sum([]byte(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
		nc, rw, err := w.(http.Hijacker).Hijack()
		if err != nil {
			return
		}
		fmt.Fprintf(rw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
			base64.StdEncoding.EncodeToString(sum[:]))
		if rw.Flush() != nil {
			nc.Close()
			return
		}
		c := &conn{c: nc, out: make(chan []byte, 64)}
		go func() {
			for f := range c.out {
				if _, err := nc.Write(f); err != nil {
					nc.Close()
				}
			}
		}()
		defer func() {
			h.drop(c)
			close(c.out)
			nc.Close()
		}()
		for {
			op, p, err := readFrame(rw.Reader)
			if err != nil {
				return
			}
			switch op {
			case 8:
				return
			case 9:
				c.out <- frame(10, p)
			case 1:
				var m struct {
					Topic    string `json:"__topic"`
					Cmd      string `json:"cmd"`
					Channels string `json:"channels"`
				}
				if json.Unmarshal(p, &m) != nil {
					continue
				}
				if m.Topic == "/cmd" && m.Cmd == "subscribe" {
					h.subscribe(c, strings.Split(m.Channels, ","))
					c.out <- succ
				} else if m.Topic != "" {
					h.publish(m.Topic, frame(1, p))
				}
			}
		}
	})
	ln, err := net.Listen("tcp4", addr)
	if err != nil {
		panic(err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	panic(http.Serve(ln, nil))
}
