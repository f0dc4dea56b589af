// Icons named by their icon-set names in the catalogues, resolved to components.

import type { Component } from 'vue'
import {
  Captions, Clapperboard, Copy, Download, Eraser, Expand, FileSpreadsheet, FileText, Film, Flame, Heart,
  History, House, Image, ImagePlus, KeyRound, LayoutDashboard, Link, Mail, MessageCircle, Mic, MonitorPlay,
  Music2, Network, Paintbrush, QrCode, ScanText, Search, Send, Settings2, Sparkles, Star, StickyNote, Tags,
  Tv, User, UserPlus, Users, Video, Wrench, Zap,
} from 'lucide-vue-next'

const icons: Record<string, Component> = {
  captions: Captions,
  clapperboard: Clapperboard,
  copy: Copy,
  download: Download,
  eraser: Eraser,
  expand: Expand,
  'file-spreadsheet': FileSpreadsheet,
  'file-text': FileText,
  film: Film,
  flame: Flame,
  heart: Heart,
  history: History,
  house: House,
  image: Image,
  'image-plus': ImagePlus,
  'key-round': KeyRound,
  'layout-dashboard': LayoutDashboard,
  link: Link,
  mail: Mail,
  'message-circle': MessageCircle,
  mic: Mic,
  microphone: Mic,
  'monitor-play': MonitorPlay,
  'music-2': Music2,
  network: Network,
  paintbrush: Paintbrush,
  'qr-code': QrCode,
  'scan-text': ScanText,
  search: Search,
  send: Send,
  'settings-2': Settings2,
  sparkles: Sparkles,
  star: Star,
  'sticky-note': StickyNote,
  tags: Tags,
  tv: Tv,
  user: User,
  'user-plus': UserPlus,
  users: Users,
  video: Video,
  wrench: Wrench,
  zap: Zap,
}

export function iconFor(name: string): Component {
  return icons[name] ?? Sparkles
}

export function hasIcon(name: string): boolean {
  return name in icons
}

/** Accent colours of the six colour names: [strong, soft background]. */
export const colorTokens: Record<string, { fg: string; bg: string }> = {
  blue: { fg: '#2563eb', bg: '#eff6ff' },
  green: { fg: '#059669', bg: '#ecfdf5' },
  purple: { fg: '#7c3aed', bg: '#f5f3ff' },
  amber: { fg: '#d97706', bg: '#fffbeb' },
  rose: { fg: '#e11d48', bg: '#fff1f2' },
  indigo: { fg: '#4f46e5', bg: '#eef2ff' },
}
